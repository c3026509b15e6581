// Reading /proc/self/maps, writing over protected code, and finding free pages near a target.
#include "code_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "error.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace subhook {
namespace {

constexpr int kReadWriteExecute = PROT_READ | PROT_WRITE | PROT_EXEC;
// Below this the kernel refuses mappings (vm.mmap_min_addr); above it lies kernel space.
constexpr uintptr_t kLowestUserAddress = 0x10000;
constexpr uintptr_t kHighestUserAddress = 0x7ffffffff000;
// Both ends of a page found for a target stay this close to it, a little inside 2 GB.
constexpr uintptr_t kReach = 0x7fff0000;

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t PageFloor(uintptr_t address) { return address & ~(PageSize() - 1); }

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

MappedRange ParseMapsLine(const std::string& line) {
  unsigned long long begin = 0, end = 0;
  char perms[5] = {};
  if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3)
    throw Error("unexpected line in /proc/self/maps: " + line);
  int protection = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                   (perms[2] == 'x' ? PROT_EXEC : 0);
  return {static_cast<uintptr_t>(begin), static_cast<uintptr_t>(end), protection};
}

const MappedRange* Find(const std::vector<MappedRange>& mappings, uintptr_t address) {
  for (const MappedRange& range : mappings)
    if (range.begin <= address && address < range.end) return &range;
  return nullptr;
}

std::atomic<uint64_t> g_protectionChanges{0};

// Every protection change of the library goes through here, so ProtectionChanges() sees them all.
int Protect(uintptr_t page, size_t size, int protection) {
  g_protectionChanges.fetch_add(1, std::memory_order_relaxed);
  return mprotect(reinterpret_cast<void*>(page), size, protection);
}

// The protection each code page had when the library first wrote to it. Code pages do not
// change protection behind the library's back, so /proc/self/maps is read once per page, not
// once per write: taking a detour out and putting it back costs the mprotect calls only.
class PageProtections {
 public:
  static PageProtections& Instance() {
    static PageProtections* protections = new PageProtections;  // used until the very end
    return *protections;
  }

  // The page's protection, or -1 when it is not mapped.
  int Of(uintptr_t page) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = known_.find(page);
    if (known != known_.end()) return known->second;
    std::vector<MappedRange> mappings = RecentMappings();
    const MappedRange* range = Find(mappings, page);
    if (!range) {
      mappings = RecentMappings(true);
      range = Find(mappings, page);
    }
    if (!range) return -1;
    known_[page] = range->protection;
    return range->protection;
  }

  // The library changed or unmapped a page of its own.
  void Forget(uintptr_t page) {
    std::lock_guard<std::mutex> lock(mutex_);
    known_.erase(page);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uintptr_t, int> known_;
};

// Makes the pages under a range RWX and puts each page's own protection back, which may differ
// from page to page when the range straddles a boundary.
class WritableWindow {
 public:
  WritableWindow(uintptr_t address, size_t size) {
    for (uintptr_t page = PageFloor(address); page < address + size; page += PageSize()) {
      const int protection = PageProtections::Instance().Of(page);
      if (protection < 0) Fail("the page at " + Hex(page) + " is not mapped");
      if (Protect(page, PageSize(), kReadWriteExecute) != 0)
        Fail(SystemError("mprotect of the page at " + Hex(page) + " to RWX failed"));
      changed_.push_back({page, page + PageSize(), protection});
    }
  }
  ~WritableWindow() { RestoreAll(); }
  WritableWindow(const WritableWindow&) = delete;
  WritableWindow& operator=(const WritableWindow&) = delete;

  // Throws Error if a page did not get its protection back.
  void Restore() {
    if (!RestoreAll())
      throw Error(SystemError("mprotect back to the original protection failed"));
  }

 private:
  [[noreturn]] void Fail(const std::string& message) {
    RestoreAll();
    throw Error(message);
  }

  bool RestoreAll() {
    bool ok = true;
    for (const MappedRange& page : changed_)
      ok = Protect(page.begin, PageSize(), page.protection) == 0 && ok;
    changed_.clear();
    return ok;
  }

  std::vector<MappedRange> changed_;
};

uintptr_t Distance(uintptr_t a, uintptr_t b) { return a > b ? a - b : b - a; }

// The free page of [gapBegin, gapEnd) closest to `near`, if it is within reach.
bool ClosestInGap(uintptr_t gapBegin, uintptr_t gapEnd, uintptr_t near, uintptr_t* page) {
  if (gapEnd < gapBegin + PageSize()) return false;
  uintptr_t candidate = std::clamp(PageFloor(near), gapBegin, gapEnd - PageSize());
  if (Distance(candidate, near) > kReach || Distance(candidate + PageSize(), near) > kReach)
    return false;
  *page = candidate;
  return true;
}

// One candidate page per gap between mappings, nearest first.
std::vector<uintptr_t> FreePagesNear(uintptr_t near, bool refresh) {
  std::vector<uintptr_t> pages;
  uintptr_t gapBegin = kLowestUserAddress;
  for (const MappedRange& range : RecentMappings(refresh)) {
    uintptr_t page = 0;
    uintptr_t gapEnd = std::min(range.begin, kHighestUserAddress);
    if (gapEnd > gapBegin && ClosestInGap(gapBegin, gapEnd, near, &page)) pages.push_back(page);
    gapBegin = std::max(gapBegin, range.end);
  }
  uintptr_t last = 0;
  if (gapBegin < kHighestUserAddress && ClosestInGap(gapBegin, kHighestUserAddress, near, &last))
    pages.push_back(last);
  std::sort(pages.begin(), pages.end(),
            [near](uintptr_t a, uintptr_t b) { return Distance(a, near) < Distance(b, near); });
  return pages;
}

// Maps exactly `page` or nothing. An old kernel takes MAP_FIXED_NOREPLACE for a plain hint and
// may map elsewhere; that mapping is given back.
uint8_t* MapExactly(uintptr_t page) {
  void* wanted = reinterpret_cast<void*>(page);
  void* got = mmap(wanted, PageSize(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != wanted) {
    munmap(got, PageSize());
    return nullptr;
  }
  return static_cast<uint8_t*>(got);
}

}  // namespace

std::vector<MappedRange> RecentMappings(bool refresh) {
  static std::mutex mutex;
  static std::vector<MappedRange>* recent = new std::vector<MappedRange>;  // used to the end
  std::lock_guard<std::mutex> lock(mutex);
  if (refresh || recent->empty()) *recent = ReadMappings();
  return *recent;
}

std::vector<MappedRange> ReadMappings() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw Error("cannot read /proc/self/maps");
  std::vector<MappedRange> mappings;
  for (std::string line; std::getline(maps, line);) mappings.push_back(ParseMapsLine(line));
  return mappings;
}

size_t AccessibleLength(const std::vector<MappedRange>& mappings, uintptr_t address, size_t limit,
                        int protection) {
  uintptr_t reached = address;
  while (reached < address + limit) {
    const MappedRange* range = Find(mappings, reached);
    if (!range || (range->protection & protection) != protection) break;
    reached = range->end;
  }
  return std::min<size_t>(reached - address, limit);
}

uint64_t ProtectionChanges() { return g_protectionChanges.load(std::memory_order_relaxed); }

void WriteCode(void* address, const void* bytes, size_t size) {
  WritableWindow window(reinterpret_cast<uintptr_t>(address), size);
  std::memcpy(address, bytes, size);
  window.Restore();
}

NearCodePage::NearCodePage(uintptr_t near) {
  for (bool refresh : {false, true})
    for (uintptr_t page : FreePagesNear(near, refresh))
      if ((data_ = MapExactly(page)) != nullptr) return;
  throw Error("no free page within 2 GB of " + Hex(near));
}

NearCodePage::~NearCodePage() {
  if (!data_) return;
  PageProtections::Instance().Forget(reinterpret_cast<uintptr_t>(data_));
  munmap(data_, PageSize());
}

size_t NearCodePage::size() const { return PageSize(); }

uint8_t* NearCodePage::Seal() {
  if (Protect(reinterpret_cast<uintptr_t>(data_), PageSize(), PROT_READ | PROT_EXEC) != 0)
    throw Error(SystemError("mprotect of the trampoline page to R-X failed"));
  PageProtections::Instance().Forget(reinterpret_cast<uintptr_t>(data_));
  uint8_t* page = data_;
  data_ = nullptr;
  return page;
}

}  // namespace subhook
