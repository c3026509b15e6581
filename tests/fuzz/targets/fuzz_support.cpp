#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/logging.h"

namespace fs = std::filesystem;

namespace moxfuzz {

namespace {

std::string make_scratch() {
  std::string pattern = (fs::temp_directory_path() / "moxfuzz.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
  static const std::string removed = pattern;
  // Only the process that made it removes it: libFuzzer's forked workers have their own.
  static const pid_t owner = getpid();
  std::atexit([] {
    if (getpid() == owner) {
      std::error_code ignored;
      fs::remove_all(removed, ignored);
    }
  });
  return pattern;
}

}  // namespace

void quiet_log() {
  // The logger opens mods/logs/ below the working folder at its first use: let that happen
  // in the scratch folder, then close the file.
  const fs::path here = fs::current_path();
  fs::current_path(scratch());
  vldhook::Logging::Logger::Instance().Close();
  fs::current_path(here);
  const char* keep = std::getenv("MOX_FUZZ_LOG");
  if (keep != nullptr && *keep == '1') return;
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

const std::string& scratch() {
  static const std::string path = make_scratch();
  return path;
}

void fresh_folder(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
  fs::create_directories(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void fail(const std::string& what) {
  vldhook::Logging::Logger::Instance().sync();
  std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace moxfuzz
