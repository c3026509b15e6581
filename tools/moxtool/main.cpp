// moxtool's entry point; everything else is in the moxtool_core library, which tests link.
#include "tool.h"

int main(int argc, char** argv) { return moxtool::run(argc, argv); }
