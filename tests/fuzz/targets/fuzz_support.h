// What every fuzz target shares: a quiet loader log, a private scratch folder, and the stop
// that turns a broken promise of the code under test into a reported crash.
#pragma once

#include <string>

namespace moxfuzz {

// Sends the loader's log lines nowhere (set MOX_FUZZ_LOG=1 to see them on standard output)
// and keeps its log file out of the working folder. Call once, from LLVMFuzzerInitialize.
void quiet_log();

// An absolute folder of this process's own, made on first use and removed at exit.
const std::string& scratch();

// Empties `path` (a folder below scratch()) and makes it again.
void fresh_folder(const std::string& path);

// Writes `bytes` to `path`; aborts when it cannot, since the harness itself broke.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Reports what broke and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void fail(const std::string& what);

}  // namespace moxfuzz
