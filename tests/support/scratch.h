// Plain temporary folders and whole-file reads, for tests that need files but no game folder.
#pragma once

#include <string>

namespace moxtest {

// A fresh, empty folder under the system's temporary directory, named <prefix>-XXXXXX and
// removed with everything in it at destruction (kept when MOX_KEEP_TEST_DIRS is set and
// `keepable`). Throws std::runtime_error when it cannot be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "moxtest", bool keepable = true);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
  bool keepable_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace moxtest
