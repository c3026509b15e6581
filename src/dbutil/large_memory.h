// Memory for the bundle index's large arrays: blocks from 1 MiB up get a mapping of their own,
// given back whole when freed, and the largest have their pages faulted in by a few threads at
// once. (Asking the kernel for them all in one call, madvise's populate, would hold the
// address-space lock, and the build's other threads would wait for every mapping they make.)
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace mox::db {

// From this size up a block is a mapping of its own.
inline constexpr size_t kLargeBlock = size_t{1} << 20;

// `bytes` of memory, faulted in ahead when large; throws std::bad_alloc.
void* allocate_large(size_t bytes);
// Gives back a block of allocate_large(bytes).
void free_large(void* block, size_t bytes);

// A standard allocator over allocate_large. Elements are default-initialised, so a resize does
// not write memory that the build overwrites at once.
template <typename T>
class LargeAllocator {
 public:
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { free_large(block, n * sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(at)) U;
    } else {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const LargeAllocator<U>&) const noexcept { return false; }
};

// Address space reserved ahead in large regions and faulted in as it is written: a thread
// that reads many small files into one seldom maps anything. Gives every region back when
// destroyed.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  // `size` contiguous bytes, or null when no region can be had.
  char* reserve(size_t size);

 private:
  static constexpr size_t kRegion = size_t{64} << 20;
  struct Region {
    char* base;
    size_t size;
  };
  std::vector<Region> regions_;
  size_t used_ = 0;
};

}  // namespace mox::db
