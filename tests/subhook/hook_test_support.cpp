// Pages, file mappings and /proc/self/maps reading for the detour tests.
#include "hook_test_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef MAP_FIXED_NOREPLACE
// Provides the memory that the tests patch and the means to inspect it without the library. Pages
// and ReadOnlyFileCode each own a mapping through data_, which stays null when the mapping was not
// obtained, so callers check begin() before use where that can happen. FarPages builds on this by
// trying fixed addresses in turn. The fallback definition serves system headers that lack the
// flag.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace subhook_test {

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

Pages::Pages(size_t count, const void* exactly) : count_(count) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | (exactly ? MAP_FIXED_NOREPLACE : 0);
  void* wanted = const_cast<void*>(exactly);
  void* got = mmap(wanted, count * PageSize(), PROT_READ | PROT_WRITE, flags, -1, 0);
  if (got == MAP_FAILED) {
    if (!exactly) throw std::runtime_error("mmap failed");
    return;
  }
  // A kernel that doesn't know the flag treats the address as a hint and may map elsewhere; such a
  // mapping is given back.
  if (exactly && got != wanted) {
    munmap(got, count * PageSize());
    return;
  }
  data_ = static_cast<uint8_t*>(got);
}

Pages::~Pages() {
  if (data_) munmap(data_, count_ * PageSize());
}

void Pages::Protect(size_t index, int protection) const {
  if (mprotect(page(index), PageSize(), protection) != 0) throw std::runtime_error("mprotect");
}

void Pages::ProtectAll(int protection) const {
  for (size_t i = 0; i < count_; ++i) Protect(i, protection);
}

void Pages::UnmapLast() {
  munmap(page(count_ - 1), PageSize());
  // Keeps the destructor from unmapping that address again, when something else may live there,
  // and moves end() to the new edge.
  --count_;
}

std::unique_ptr<Pages> FarPages(size_t count) {
  // Rounded down to 64 KiB, because a fixed mapping needs a page-aligned address.
  const auto code = reinterpret_cast<uintptr_t>(&FarPages) & ~uintptr_t{0xFFFF};
  for (uintptr_t gigabytes : {16, 64, 256}) {
    auto pages = std::make_unique<Pages>(count, reinterpret_cast<void*>(code + (gigabytes << 30)));
    if (pages->begin()) return pages;
  }
  return nullptr;
}

ReadOnlyFileCode::ReadOnlyFileCode(const std::vector<uint8_t>& code) {
  const char* folder = std::getenv("TMPDIR");
  std::string path = std::string(folder ? folder : "/tmp") + "/subhook_code_XXXXXX";
  int writer = mkstemp(path.data());
  if (writer < 0) throw std::runtime_error("mkstemp failed");
  std::vector<uint8_t> page(PageSize(), 0xCC);
  // The code must fit in one page.
  std::memcpy(page.data(), code.data(), code.size());
  bool written = write(writer, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  close(writer);
  int reader = open(path.c_str(), O_RDONLY);
  // Removed only after the second open, which needs the name; the open descriptor and then the
  // mapping keep the contents alive. Unlinking before the check below leaves no file behind when
  // it throws.
  unlink(path.c_str());
  if (!written || reader < 0) throw std::runtime_error("cannot write the code file");
  // MAP_SHARED matters: a private mapping could be made writable, since its writes would go to a
  // copy.
  void* got = mmap(nullptr, PageSize(), PROT_READ | PROT_EXEC, MAP_SHARED, reader, 0);
  close(reader);
  if (got != MAP_FAILED) data_ = static_cast<uint8_t*>(got);
}

ReadOnlyFileCode::~ReadOnlyFileCode() {
  if (data_) munmap(data_, PageSize());
}

std::string PermissionsAt(const void* address) {
  const auto wanted = reinterpret_cast<unsigned long long>(address);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char perms[5] = {};
    // The end address is exclusive, so an address equal to it belongs to a later line. Four
    // letters and the terminator fill perms exactly.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) == 3 && begin <= wanted &&
        wanted < end)
      return perms;
  }
  return "";
}

std::vector<uint8_t> BytesAt(const void* address, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// At 16 bytes it is longer than the 14-byte jump, so a patch at its start stays inside the
// function.
std::vector<uint8_t> IncrementCode() {
  return {0x89, 0xF8, 0x83, 0xC0, 0x01, 0x90, 0x90, 0x90,
          0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xC3};
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace subhook_test
