// Reading the bundle database's files: each is read whole with one call where the system
// allows, and a failure keeps the system's reason for the message.
#include "dbutil/db_reading.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "dbutil/DB.h"
#include "dbutil/db_format.h"
#include "util/files.h"

namespace mox::db::detail {

namespace {

// The headers are read by up to this many threads, each with at least this many files.
constexpr size_t kMostReaders = 4;
constexpr size_t kHeadersPerReader = 64;

// The system's reason for the failure that set errno.
std::string system_reason(const char* otherwise) {
  return errno != 0 ? std::strerror(errno) : otherwise;
}

// Opens `path` for reading and takes its size; the system's reason on failure, else empty.
std::string open_for_reading(const std::string& path, vldhook::Util::FileDescriptor& file,
                             struct stat& status) {
  errno = 0;
  file = vldhook::Util::FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return system_reason("cannot be opened");
  if (fstat(file.get(), &status) != 0) return system_reason("cannot be examined");
  return {};
}

// Reads `size` bytes of `file` into `into` with as few reads as the system allows; the reason
// on failure, else empty.
std::string read_contents(int file, uint64_t size, char* into) {
  for (uint64_t done = 0; done < size;) {
    errno = 0;
    const ssize_t got = pread(file, into + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_reason("read error");
    if (got == 0) return "unexpected end of file";
    done += static_cast<uint64_t>(got);
  }
  return {};
}

uint64_t size_of(const struct stat& status) {
  return status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

DatabaseBytes::DatabaseBytes(const std::string& path, Bytes& buffer) {
  vldhook::Util::FileDescriptor file;
  struct stat status {};
  std::string failure = open_for_reading(path, file, status);
  size_ = size_of(status);
  if (failure.empty() && size_ >= kLargeBlock && S_ISREG(status.st_mode)) {
    void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapped != MAP_FAILED) {
      mapped_ = mapped;
      data_ = static_cast<const char*>(mapped);
      return;
    }
  }
  if (failure.empty()) {
    buffer.resize(size_);
    failure = read_contents(file.get(), size_, buffer.data());
  }
  if (!failure.empty()) throw DatabaseError(path + ": " + failure);
  data_ = buffer.data();
}

DatabaseBytes::~DatabaseBytes() {
  if (mapped_) munmap(mapped_, size_);
}

HeaderFiles::HeaderFiles(std::string assets) : assets_(std::move(assets)) {}

HeaderFiles::~HeaderFiles() { stop_.store(true, std::memory_order_relaxed); }

void HeaderFiles::wait() {
  reader_.finish();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void HeaderFiles::read() {
  try {
    const std::string suffix = kHeaderSuffix;
    for (const std::string& name : vldhook::Util::GetDirectoryContents(assets_, false)) {
      if (name.size() <= suffix.size() || !ends_with(name, suffix) || name == "all_h.bundle")
        continue;
      Header& header = headers_.emplace_back();
      header.name = name;
      header.package = name.size() == kPackageNameLength;
    }
    readAll();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

// The listing is cut into stretches read side by side, each into an arena of its own: what
// holds the reading up is the system calls' own time, several per file.
void HeaderFiles::readAll() {
  vldhook::Util::Team team(
      std::clamp<size_t>(headers_.size() / kHeadersPerReader, 1, kMostReaders));
  const size_t stretches = team.size();
  std::vector<std::unique_ptr<Arena>> arenas;
  std::vector<std::exception_ptr> failures(stretches);
  for (size_t i = 0; i < stretches; ++i) arenas.push_back(std::make_unique<Arena>());
  team.run([&](size_t i) {
    try {
      const size_t end = headers_.size() * (i + 1) / stretches;
      bool read = true;
      for (size_t h = headers_.size() * i / stretches; read && h < end; ++h) {
        Header& header = headers_[h];
        if (header.package) read = readInto(header, assets_ + "/" + header.name, *arenas[i]);
      }
      if (i == 0) readInto(all_, assets_ + "/all_h.bundle", *arenas[i]);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (std::unique_ptr<Arena>& arena : arenas) arenas_.push_back(std::move(arena));
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// False once the reading should end: a file failed (what follows it will not be used), or
// the build gave up.
bool HeaderFiles::readInto(Header& header, const std::string& path, Arena& arena) {
  if (stop_.load(std::memory_order_relaxed)) {
    header.failure = "not read";
    return false;
  }
  vldhook::Util::FileDescriptor file;
  struct stat status {};
  header.failure = open_for_reading(path, file, status);
  header.size = size_of(status);
  if (!header.failure.empty()) return false;
  char* bytes = arena.reserve(header.size);
  if (!bytes) {
    header.failure = "no memory to read it into";
    return false;
  }
  header.bytes = bytes;
  header.failure = read_contents(file.get(), header.size, bytes);
  return header.failure.empty();
}

}  // namespace mox::db::detail
