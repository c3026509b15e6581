// The file-system helpers that talk to the system: directory reads, stat and lstat, mkdir,
// remove, rename and whole-file reads.
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace vldhook::Util {

namespace {

struct DirCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// Whether the entry `name` of `path` is a directory, links followed.
bool entry_is_directory(const std::string& path, const dirent& entry) {
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  char full[4096];
  std::snprintf(full, sizeof full, "%s/%s", path.c_str(), entry.d_name);
  struct stat info;
  return stat(full, &info) == 0 && S_ISDIR(info.st_mode);
}

[[noreturn]] void throw_read_error(const std::string& path, int error) {
  throw std::system_error(error, std::generic_category(), "cannot read " + path);
}

}  // namespace

std::vector<std::string> GetDirectoryContents(const std::string& path, bool directories) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> directory(opendir(path.c_str()));
  if (!directory) return names;
  while (const dirent* entry = readdir(directory.get()))
    if (entry_is_directory(path, *entry) == directories) names.emplace_back(entry->d_name);
  return names;
}

bool IsSymlink(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool DirectoryExists(const std::string& path) { return GetFileType(path) == FT_DIRECTORY; }

int GetFileType(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return FT_NONE;
  return S_ISDIR(info.st_mode) ? FT_DIRECTORY : FT_FILE;
}

bool CreateDirectorySingle(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool MoveDirectory(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

int OpenRegularFile(const std::string& path, FileDescriptor& file, struct stat& info) {
  // Without O_NONBLOCK the open of a named pipe waits for a writer that may never come; on a
  // regular file the flag changes nothing.
  file = FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return errno;
  if (fstat(file.get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  return 0;
}

std::string OpenFailureText(int error) {
  return error == kNotRegularFile ? "not a regular file" : std::strerror(error);
}

bool HoldsZeroByte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string GetRegularFileContents(const std::string& path) {
  FileDescriptor file;
  struct stat info;
  if (const int error = OpenRegularFile(path, file, info); error != 0) {
    if (error == kNotRegularFile)
      throw std::runtime_error("cannot read " + path + ": not a regular file");
    throw_read_error(path, error);
  }
  // Read straight into a string of the reported size; the size is a hint only (a file may grow
  // or shrink while it is read), so the end is where read returns 0.
  std::string contents(static_cast<size_t>(info.st_size), '\0');
  size_t used = 0;
  char spill[4096];
  for (;;) {
    const bool full = used == contents.size();
    const ssize_t got = full ? read(file.get(), spill, sizeof spill)
                             : read(file.get(), &contents[used], contents.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_read_error(path, errno);
    if (got == 0) break;
    if (full) contents.append(spill, static_cast<size_t>(got));
    used += static_cast<size_t>(got);
  }
  contents.resize(used);
  return contents;
}

int ReadRegularFile(const std::string& path, std::string& bytes) {
  try {
    bytes = GetRegularFileContents(path);
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::runtime_error&) {
    return kNotRegularFile;
  }
}

int WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t done = ::write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += done;
    count -= static_cast<size_t>(done);
  }
  return 0;
}

TemporaryFile::TemporaryFile(int directory, const std::string& prefix) : directory_(directory) {
  static std::atomic<unsigned> counter{0};
  // O_EXCL: a name left behind by a process killed mid-write is skipped, never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd_ = FileDescriptor(openat(directory, name_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd_.valid() || errno != EEXIST) break;
  }
  if (!fd_.valid()) {
    error_ = errno;
    name_.clear();
  }
}

TemporaryFile::~TemporaryFile() {
  fd_.reset();
  if (!name_.empty()) unlinkat(directory_, name_.c_str(), 0);
}

int TemporaryFile::replace(const std::string& target) {
  if (!fd_.close_checked()) return errno;
  if (renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) return errno;
  name_.clear();
  return 0;
}

}  // namespace vldhook::Util
