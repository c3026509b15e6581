// ScratchFolder and read_file: real folders, real files.
#include "scratch.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace moxtest {

ScratchFolder::ScratchFolder(const std::string& prefix, bool keepable, const fs::path& base)
    : keepable_(keepable) {
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (keepable_ && std::getenv("MOX_KEEP_TEST_DIRS")) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScratchWorkdir::ScratchWorkdir(const std::string& prefix, bool keepable)
    : folder_(prefix, keepable), previous_(fs::current_path()) {
  fs::current_path(folder_.path());
}

ScratchWorkdir::~ScratchWorkdir() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

void ScratchFolder::write(const std::string& relative, const std::string& content) const {
  const fs::path file = at(relative);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string host_exe() { return MOX_HOST_EXE; }

std::string luajit_mode() {
  std::string mode;
  std::ifstream(std::string(MOX_HOST_DIR) + "/luajit_mode.txt") >> mode;
  return mode;
}

}  // namespace moxtest
