// Plain temporary folders, whole-file reads and where the stand-in host was built: for tests
// that need files but no game folder, the host's own tests among them.
#pragma once

#include <filesystem>
#include <string>

namespace moxtest {

// A fresh, empty folder under `base` (the system's temporary directory unless given), named
// <prefix>-XXXXXX and removed with everything in it at destruction (kept when
// MOX_KEEP_TEST_DIRS is set and `keepable`). Throws std::runtime_error when it cannot be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(
      const std::string& prefix = "moxtest", bool keepable = true,
      const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes a file inside the folder, creating its directories.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  bool keepable_;
};

// A scratch folder that is the current directory while it lives, for units that work with
// relative paths (the log under mods/logs/, for one). The previous one is restored first.
class ScratchWorkdir {
 public:
  explicit ScratchWorkdir(const std::string& prefix, bool keepable = false);
  ~ScratchWorkdir();
  ScratchWorkdir(const ScratchWorkdir&) = delete;
  ScratchWorkdir& operator=(const ScratchWorkdir&) = delete;

  const std::string& path() const { return folder_.path(); }

 private:
  ScratchFolder folder_;
  std::filesystem::path previous_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Paths of the stand-in host's build.
std::string host_exe();
// The LuaJIT mode the host was built with ("gc64" or "nogc64"), as its build recorded it.
std::string luajit_mode();

}  // namespace moxtest
