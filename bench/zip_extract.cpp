// The loader's ZIP extraction as a command, so run_all.sh can time it whole-process against
// Info-ZIP's unzip on the same archive, into a fresh folder and over an existing tree.
// usage: zip_extract ARCHIVE DESTINATION
#include <cstdio>

#include "util/compression.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zip_extract ARCHIVE DESTINATION\n");
    return 2;
  }
  return vldhook::Util::ExtractZIPArchive(argv[1], argv[2]) ? 0 : 1;
}
