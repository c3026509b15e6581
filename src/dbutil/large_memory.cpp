// Large blocks for the bundle index, mapped on their own and faulted in by a few threads, and
// the arenas its header files are read into.
#include "dbutil/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "util/team.h"

namespace mox::db {

namespace {

// Blocks from this size up are faulted in by helper threads, each taking this much at least.
constexpr size_t kSharedFaultBlock = size_t{2} << 20;
constexpr unsigned kMostFaultHelpers = 3;

// Writes one byte of every page of a fresh block, spread over a few threads: a fresh page is
// dear (most of the build's time, where page faults are as slow as in a virtual machine), and
// faults on distinct pages of a process run side by side.
void fault_in(char* block, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t wanted = std::min<size_t>(kMostFaultHelpers + 1, bytes / kSharedFaultBlock);
  size_t parts = 1;  // how many take part, once the team is made
  // Each part takes whole pages: the first byte of each page is written by one thread only.
  const auto bound = [&](size_t part) {
    return part == parts ? bytes : bytes / page * part / parts * page;
  };
  const auto touch = [&](size_t part) {
    volatile char* const begin = block;
    for (size_t at = bound(part); at < bound(part + 1); at += page) begin[at] = 0;
  };
  vldhook::Util::Team team(wanted);
  parts = team.size();
  team.run(touch);
}

}  // namespace

void* allocate_large(size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  if (bytes >= 2 * kSharedFaultBlock) fault_in(static_cast<char*>(block), bytes);
  return block;
}

void free_large(void* block, size_t bytes) {
  if (bytes < kLargeBlock) {
    ::operator delete(block);
  } else {
    munmap(block, bytes);
  }
}

Arena::~Arena() {
  for (const Region& region : regions_) munmap(region.base, region.size);
}

char* Arena::reserve(size_t size) {
  if (regions_.empty() || regions_.back().size - used_ < size) {
    const size_t bytes = std::max(kRegion, size);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    regions_.push_back({static_cast<char*>(base), bytes});
    used_ = 0;
  }
  char* at = regions_.back().base + used_;
  used_ += size;
  return at;
}

}  // namespace mox::db
