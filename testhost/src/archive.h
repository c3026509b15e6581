// dsl::Archive: a named window (start, size) onto a data store, read front to back. The loader
// constructs, reads and destroys archives by their mangled names and reads four fields by
// offset, so the layout below is a fixed fact of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data_store.h"

namespace dsl {

class Archive {
 public:
  // Byte offsets the loader relies on, and the room it reserves for a whole archive.
  static constexpr std::size_t kSizeOffset = 32;
  static constexpr std::size_t kPositionOffset = 40;
  static constexpr std::size_t kStoreOffset = 104;
  static constexpr std::size_t kMaxSize = 136;

  // Serves bytes start .. start+size-1 of `store` (null: an archive that is not open) and
  // takes the store over. A synchronous store that holds the whole range is required; any
  // other ends the process with a message, as the engine's checks do.
  __attribute__((noinline)) Archive(const std::string& name, DataStore* store, long long start,
                                    long long size, bool flag, long long extra);
  __attribute__((noinline)) ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  // Takes the other archive's name, window and store over; the other is left not open.
  Archive(Archive&& other) noexcept;

  // Reads n bytes at the position and advances it; a read past the end or a store that
  // delivers less ends the process with a message.
  __attribute__((noinline)) void checked_read_raw(unsigned char* buffer, unsigned long n);

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  std::int64_t position() const { return position_; }
  void seek(std::int64_t position) { position_ = position; }
  bool is_open() const { return store_ != nullptr; }

  // Names of every archive constructed in this process, as the engine stored them.
  static std::vector<std::string> constructed_names();

  // Holds the layout checks: a member, so the private fields can be named.
  static void check_layout();

 private:
  [[noreturn]] void fail(const char* what, unsigned long wanted, unsigned long got) const;

  std::string name_;                                // 0
  [[maybe_unused]] std::uint64_t flags_ = 0;        // 24
  std::uint64_t size_ = 0;                          // 32
  std::int64_t position_ = 0;                       // 40
  std::int64_t start_ = 0;                          // 48
  [[maybe_unused]] std::int64_t extra_ = 0;         // 56
  [[maybe_unused]] unsigned char reserved_[40] {};  // 64: engine bookkeeping
  DataStore* store_ = nullptr;                      // 104
  [[maybe_unused]] unsigned char tail_[24] {};      // 112
};

}  // namespace dsl
