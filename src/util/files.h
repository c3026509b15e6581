// File-system helpers shared by the whole loader: directory listings, file types, directory
// chains and trees, whole-file reads. Paths are used as given ("/"-separated, relative to the
// game folder unless absolute). No state of their own: safe on any thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vldhook::Util {

// Owns one file descriptor and closes it at the end (a negative one is none).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the result of close, which is where some write errors show.
  bool close_checked() { return ::close(std::exchange(fd_, -1)) == 0; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Writes all `count` bytes, however the system splits the writes; 0 or the errno.
int WriteAll(int fd, const char* bytes, size_t count);

// A new file in the directory `directory` (a descriptor), named `prefix` + a number no other
// file there has, removed again at destruction unless it was renamed over its target: the way
// a file is replaced only once its new contents are complete.
class TemporaryFile {
 public:
  TemporaryFile(int directory, const std::string& prefix);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // 0 when the file was made, else the errno.
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  // Gives the file what `old` (the file it will replace) has: its owner and group where the
  // process may set them, and every mode bit, set-uid, set-gid and sticky included. 0 or the
  // errno.
  int take_over(const struct stat& old);

  // Closes the file and renames it over `target` of the same directory (a link there is
  // replaced, not followed); 0 or the errno of the step that failed.
  int replace(const std::string& target);

 private:
  int directory_;
  std::string name_;
  FileDescriptor fd_;
  int error_ = 0;
};

// A directory below a destination folder, reached without following a link.
struct ConfinedDirectory {
  FileDescriptor fd;  // invalid when the walk stopped
  std::string link;   // the components walked, "/"-joined, up to the link that stopped it
  int error = 0;      // why it stopped, when not at a link
};

// Opens `destination`, created with its ancestors when missing (links on its own path are
// followed: the caller chose them), then walks `components` below it one at a time, creating
// the missing ones and never following a symbolic link.
ConfinedDirectory OpenConfinedDirectory(const std::string& destination,
                                        const std::vector<std::string>& components);

// How ReplaceFileAt ended.
struct ReplaceOutcome {
  int error = 0;              // 0 when the file was replaced
  bool is_link = false;       // refused: the name is a symbolic link
  bool no_temporary = false;  // no temporary file could be made beside it
};

// Makes the file `name` of `directory` hold what `write` puts into a fresh file (given its
// descriptor; it returns 0 or an errno): a TemporaryFile of `prefix` beside it, renamed over
// it once complete, so a failure leaves the old file as it was. A link at `name` is refused,
// never followed; a directory or a file the process may not write stays. The new file takes
// over the old one's owner, group and mode bits (TemporaryFile::take_over). Other hard links
// of the old file keep the old contents.
ReplaceOutcome ReplaceFileAt(int directory, const std::string& name, const std::string& prefix,
                             const std::function<int(int fd)>& write);

// File type codes of GetFileType.
enum FileType : int {
  FT_NONE = 0,       // missing, or cannot be examined
  FT_FILE = 1,       // exists and is not a directory (device files and pipes included)
  FT_DIRECTORY = 2,  // a directory, symbolic links followed
};

// Entry names of `path` in the order the system lists them: with `directories`, the
// subdirectories ("." and ".." included, links to directories too); otherwise every other
// entry (dangling links included). A directory that cannot be opened lists nothing.
std::vector<std::string> GetDirectoryContents(const std::string& path, bool directories);

// Whether `path` itself (not followed) is a symbolic link.
bool IsSymlink(const std::string& path);

// Whether `path` exists and, links followed, is a directory.
bool DirectoryExists(const std::string& path);

// FT_NONE, FT_FILE or FT_DIRECTORY for `path`, links followed.
int GetFileType(const std::string& path);

// Creates the one directory `path` (permission bits 0777 before the umask); true if created.
bool CreateDirectorySingle(const std::string& path);

// Creates every missing directory along `path`, first component first; always true.
bool CreateDirectoryPath(const std::string& path);

// The C library's remove of `path`: an empty directory or any non-directory entry.
bool RemoveEmptyDirectory(const std::string& path);

// Removes the whole tree at `path`. Symbolic links are removed, never followed.
bool RemoveDirectory(const std::string& path);

// The C library's rename of `from` to `to`, for files and directories alike.
bool MoveDirectory(const std::string& from, const std::string& to);

// The failure code of OpenRegularFile for a file that is there but is neither a regular file
// nor a directory: a named pipe, a socket or a device. Never an errno value.
constexpr int kNotRegularFile = -1;

// Opens `path` for reading if it is a regular file (links followed) and takes its status. It
// never blocks: a named pipe may wait for a writer forever, a device may never end. 0 when
// open; else the errno of the step that failed (EISDIR for a directory) or kNotRegularFile.
int OpenRegularFile(const std::string& path, FileDescriptor& file, struct stat& info);

// The text of an OpenRegularFile failure: the system's reason, or "not a regular file".
std::string OpenFailureText(int error);

// Whether `text` holds a zero byte. A path or URL that does is refused everywhere: the C
// library would end it at the zero and act on another file or address than the one given.
bool HoldsZeroByte(std::string_view text);

// The complete contents of `path` if it is a regular file (links followed). Anything else, a
// named pipe or a device, is refused without blocking: such a file may never end or never
// answer. Throws std::system_error naming the path and the system's reason when the file cannot
// be opened or read, std::runtime_error ending in "not a regular file" when it is refused.
std::string GetRegularFileContents(const std::string& path);

// GetRegularFileContents into `bytes`, its failures as a code: 0, the errno of the open or read
// that failed, kNotRegularFile, or EFBIG for a file of more than `limit` bytes (refused before it
// is read when its size says so). Only running out of memory throws (std::bad_alloc).
int ReadRegularFile(const std::string& path, std::string& bytes, size_t limit = SIZE_MAX);

// Makes sure the directory part of the file path `path` (the text before its last "/") exists.
void EnsurePathWritable(const std::string& path);

// The non-empty pieces of `text` between `delimiter`s.
std::vector<std::string> SplitString(const std::string& text, char delimiter);
// Appends the non-empty pieces of `text` between `delimiter`s to `pieces`.
void SplitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);

}  // namespace vldhook::Util
