// The file-system helpers that talk to the system: directory reads, stat and lstat, mkdir,
// remove, rename and whole-file reads.
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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

namespace {
// Reads `fd` to its end into `contents`: 0, the errno of a failed read, or EFBIG once more than
// `limit` bytes came. The size is a hint only (a file may grow or shrink while it is read), so
// the end is where read returns 0; the limit is checked on what was read, not on the hint.
int read_to_end(int fd, size_t hint, size_t limit, std::string& contents) {
  contents.assign(std::min(hint, limit), '\0');
  size_t used = 0;
  char spill[4096];
  for (;;) {
    const bool full = used == contents.size();
    const ssize_t got = full ? read(fd, spill, sizeof spill)
                             : read(fd, &contents[used], contents.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    if (full) contents.append(spill, static_cast<size_t>(got));
    used += static_cast<size_t>(got);
    if (used > limit) return EFBIG;
  }
  contents.resize(used);
  return 0;
}
}  // namespace

std::string GetRegularFileContents(const std::string& path) {
  FileDescriptor file;
  struct stat info;
  if (const int error = OpenRegularFile(path, file, info); error != 0) {
    if (error == kNotRegularFile)
      throw std::runtime_error("cannot read " + path + ": not a regular file");
    throw_read_error(path, error);
  }
  std::string contents;
  const int error = read_to_end(file.get(), static_cast<size_t>(info.st_size), SIZE_MAX, contents);
  if (error != 0) throw_read_error(path, error);
  return contents;
}

int ReadRegularFile(const std::string& path, std::string& bytes, size_t limit) {
  FileDescriptor file;
  struct stat info;
  if (const int error = OpenRegularFile(path, file, info); error != 0) return error;
  // Refused before anything is read: a huge file would cost the time and memory the limit spares.
  if (static_cast<unsigned long long>(info.st_size) > limit) return EFBIG;
  return read_to_end(file.get(), static_cast<size_t>(info.st_size), limit, bytes);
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

int TemporaryFile::take_over(const struct stat& old) {
  // Only root may give a file away; a user may still set a group of their own. Otherwise the
  // new file stays the process's, which is all it can be.
  if (fchown(fd_.get(), old.st_uid, old.st_gid) != 0 &&
      (errno != EPERM || fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0) &&
      errno != EPERM)
    return errno;
  // After the chown, which clears set-uid and set-gid.
  return fchmod(fd_.get(), old.st_mode & 07777) == 0 ? 0 : errno;
}

int TemporaryFile::replace(const std::string& target) {
  if (!fd_.close_checked()) return errno;
  if (renameat(directory_, name_.c_str(), directory_, target.c_str()) != 0) return errno;
  name_.clear();
  return 0;
}

}  // namespace vldhook::Util

namespace vldhook::Util {

namespace {

bool is_link_at(int directory, const std::string& name) {
  struct stat info;
  return fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

FileDescriptor open_directory(const std::string& path) {
  return FileDescriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

ConfinedDirectory OpenConfinedDirectory(const std::string& destination,
                                        const std::vector<std::string>& components) {
  ConfinedDirectory result{open_directory(destination), {}, 0};
  if (!result.fd.valid() && errno == ENOENT) {
    CreateDirectoryPath(destination);
    result.fd = open_directory(destination);
  }
  if (!result.fd.valid()) {
    result.error = errno;
    return result;
  }
  // A link below the destination, left there by a mod or by anyone else, would send the
  // writes out of it or overwrite what it points to.
  std::string walked;
  for (const std::string& name : components) {
    walked += (walked.empty() ? "" : "/") + name;
    mkdirat(result.fd.get(), name.c_str(), 0777);  // fails harmlessly where it exists
    FileDescriptor next(
        openat(result.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      result.error = errno;
      if (is_link_at(result.fd.get(), name)) result.link = walked;
      result.fd.reset();
      return result;
    }
    result.fd = std::move(next);
  }
  return result;
}

ReplaceOutcome ReplaceFileAt(int directory, const std::string& name, const std::string& prefix,
                             const std::function<int(int fd)>& write) {
  ReplaceOutcome outcome;
  struct stat old;
  const bool replacing = fstatat(directory, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && S_ISLNK(old.st_mode)) {
    outcome.is_link = true;
    outcome.error = ELOOP;
    return outcome;
  }
  if (replacing && S_ISDIR(old.st_mode)) {
    outcome.error = EISDIR;
    return outcome;
  }
  // A read-only file stays, as it did when files were overwritten in place.
  if (replacing && faccessat(directory, name.c_str(), W_OK, AT_EACCESS) != 0) {
    outcome.error = errno;
    return outcome;
  }
  TemporaryFile file(directory, prefix);
  if (file.error() != 0) {
    outcome.error = file.error();
    outcome.no_temporary = true;
    return outcome;
  }
  outcome.error = write(file.fd());
  if (outcome.error == 0 && replacing && S_ISREG(old.st_mode)) outcome.error = file.take_over(old);
  // A full disk may show only at close; the old file must then stay.
  if (outcome.error == 0) outcome.error = file.replace(name);
  return outcome;
}

}  // namespace vldhook::Util
