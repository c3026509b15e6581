// Helpers the detour tests share: pages for hand-assembled code, a reading of page protection
// that does not go through the library, and byte snapshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Keeps a test target out of reach of inlining, cloning, folding and gcc's interprocedural
// register allocation: its callers must assume the full calling convention, as a detour may run
// instead of it.
#if defined(__clang__)
#define SUBHOOK_TEST_TARGET __attribute__((noinline))
#else
#define SUBHOOK_TEST_TARGET __attribute__((noipa))
#endif

namespace subhook_test {

size_t PageSize();

// Anonymous read+write pages, unmapped with the object. Given `exactly`, they are mapped there or
// not at all (begin() is then null).
class Pages {
 public:
  explicit Pages(size_t count, const void* exactly = nullptr);
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  uint8_t* begin() const { return data_; }
  uint8_t* end() const { return data_ + count_ * PageSize(); }
  uint8_t* page(size_t index) const { return data_ + index * PageSize(); }
  void Protect(size_t index, int protection) const;
  void ProtectAll(int protection) const;
  // Unmaps the last page, so the memory right after the others is certainly not mapped.
  void UnmapLast();

 private:
  uint8_t* data_ = nullptr;
  size_t count_ = 0;
};

// `count` pages more than 2 GB past this binary's code and far below where mmap places new
// mappings, so nothing moves into a hole left after them. Null if the addresses tried are taken.
std::unique_ptr<Pages> FarPages(size_t count);

// One page of a temporary file mapped MAP_SHARED from a read-only descriptor, read+execute:
// a mapping that mprotect refuses to make writable. begin() is null if the system forbids it.
class ReadOnlyFileCode {
 public:
  explicit ReadOnlyFileCode(const std::vector<uint8_t>& code);
  ~ReadOnlyFileCode();
  ReadOnlyFileCode(const ReadOnlyFileCode&) = delete;
  ReadOnlyFileCode& operator=(const ReadOnlyFileCode&) = delete;
  uint8_t* begin() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

// The permission letters ("r-xp") of the /proc/self/maps line holding `address`, "" if none.
std::string PermissionsAt(const void* address);

std::vector<uint8_t> BytesAt(const void* address, size_t size);

template <typename Function>
void* Address(Function* function) {
  return reinterpret_cast<void*>(function);
}

template <typename Function>
Function* As(const void* code) {
  return reinterpret_cast<Function*>(const_cast<void*>(code));
}

// Hand-assembled int f(int x) returning x + 1, 16 bytes long: mov eax, edi; add eax, 1; ten nops;
// ret. Position-independent, so it runs from any page.
std::vector<uint8_t> IncrementCode();

// True if `text` contains `part`; for checking error messages.
bool Contains(const std::string& text, const std::string& part);

}  // namespace subhook_test
