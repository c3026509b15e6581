// Prints the Wren program that a wrenapi input stands for, so that a crash input can be read.
// Usage: wrenapi_print FILE...   (one program per file, each after a "// FILE" line)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "wrenapi_program.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string text = moxfuzz::wrenapi::program(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (argc > 2) std::printf("// %s\n", argv[i]);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return 0;
}
