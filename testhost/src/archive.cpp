// dsl::Archive: construction takes the store over and checks it, reads go through slot 3 of the
// store, destruction deletes it through slot 1. Every name is also kept for Engine.archive_names.
#include "archive.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace dsl {

namespace {

// Builds a bounds-checked window onto a data store that the archive owns, and records each name it
// is constructed with in a process-wide log. The constructor checks the window against the store
// once, so later reads only compare the position with the window's size and then add the start. A
// broken check prints the archive's name and aborts, so callers get no error to handle. Log access
// goes through one mutex.
struct NameLog {
  std::mutex mutex;
  std::vector<std::string> names;
};

// Built on first use, so an archive constructed during another file's static initialisation still
// finds a ready log.
NameLog& name_log() {
  static NameLog log;
  return log;
}

}  // namespace

// offsetof on a class with a std::string member is conditionally supported; clang supports it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winvalid-offsetof"
void Archive::check_layout() {
  static_assert(offsetof(Archive, name_) == 0, "the name comes first");
  static_assert(offsetof(Archive, size_) == kSizeOffset, "size at 32");
  static_assert(offsetof(Archive, position_) == kPositionOffset, "position at 40");
  static_assert(offsetof(Archive, store_) == kStoreOffset, "store word at 104");
  static_assert(sizeof(Archive) <= kMaxSize, "an archive fits the room the loader reserves");
}
#pragma clang diagnostic pop

Archive::Archive(const std::string& name, DataStore* store, long long start, long long size,
                 bool flag, long long extra)
    : name_(name),
      flags_(flag ? 1 : 0),
      size_(static_cast<std::uint64_t>(size)),
      start_(start),
      extra_(extra),
      store_(store) {
  {
    NameLog& log = name_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Archives that are not open are logged too, and a name used twice appears twice. The move
    // constructor adds nothing.
    log.names.push_back(name_);
  }
  // Without a store there is nothing to check the range against; start and size are kept as given.
  if (store_ == nullptr) return;
  if (store_->is_asynchronous()) fail("asynchronous store", 0, 0);
  const std::size_t available = store_->size();
  // Testing start first keeps the subtraction from wrapping below zero. With 100 bytes available
  // and start 90, size 10 passes and size 11 fails.
  if (start < 0 || size < 0 || static_cast<unsigned long long>(start) > available ||
      static_cast<unsigned long long>(size) > available - static_cast<std::size_t>(start)) {
    fail("range past the end of the store", static_cast<unsigned long>(start + size),
         static_cast<unsigned long>(available));
  }
}

Archive::Archive(Archive&& other) noexcept
    : name_(std::move(other.name_)),
      flags_(other.flags_),
      size_(other.size_),
      position_(other.position_),
      start_(other.start_),
      extra_(other.extra_),
      store_(other.store_) {
  // Both archives would otherwise delete the same store. The null also makes is_open() false for
  // the moved-from archive.
  other.store_ = nullptr;
  other.size_ = 0;
}

Archive::~Archive() { delete store_; }

void Archive::checked_read_raw(unsigned char* buffer, unsigned long n) {
  if (store_ == nullptr) fail("read from an archive that is not open", n, 0);
  // Compares n with what is left instead of adding it to the position, which could overflow. With
  // size 10 and position 8, n = 2 passes and n = 3 aborts.
  if (position_ < 0 || static_cast<std::uint64_t>(position_) > size_ ||
      n > size_ - static_cast<std::uint64_t>(position_)) {
    fail("read past the end", n, static_cast<unsigned long>(size_ - position_));
  }
  const std::size_t got =
      store_->read(static_cast<std::uint64_t>(start_ + position_), buffer, n);
  // The position moves only after a full read.
  if (got != n) fail("short read", n, got);
  position_ += static_cast<std::int64_t>(n);
}

std::vector<std::string> Archive::constructed_names() {
  NameLog& log = name_log();
  std::lock_guard<std::mutex> lock(log.mutex);
  // The copy is made while the lock is held, so the caller can walk it while other threads
  // construct archives.
  return log.names;
}

void Archive::fail(const char* what, unsigned long wanted, unsigned long got) const {
  std::fprintf(stderr, "dsl::Archive '%s': %s (%lu wanted, %lu there)\n", name_.c_str(), what,
               wanted, got);
  std::fflush(stderr);
  std::abort();
}

}  // namespace dsl
