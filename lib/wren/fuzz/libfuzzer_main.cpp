// libFuzzer entry point (built with clang and -fsanitize=fuzzer,address,undefined).
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wren::fuzzOne(data, size);
  return 0;
}
