// What this process has mapped and how, and the two ways the library changes code memory:
// patching live code in place and mapping fresh code pages within reach of a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace subhook {

// One line of /proc/self/maps; `protection` holds PROT_READ, PROT_WRITE and PROT_EXEC bits.
struct MappedRange {
  uintptr_t begin;
  uintptr_t end;
  int protection;
};

// The mappings of this process in address order. Throws Error if they cannot be read.
std::vector<MappedRange> ReadMappings();

// The mappings as last read by this function: read again when `refresh` is set or nothing was
// read yet. Code and its protection do not change behind the library's back, so creating many
// hooks reads /proc/self/maps once; a caller whose answer may be out of date (a page it wants
// was taken since) asks again with `refresh`. Throws Error if they cannot be read.
std::vector<MappedRange> RecentMappings(bool refresh = false);

// How many of the `limit` bytes from `address` on are mapped, without a gap, with at least
// `protection`.
size_t AccessibleLength(const std::vector<MappedRange>& mappings, uintptr_t address, size_t limit,
                        int protection);

// How many times the library has changed the protection of memory in this process: writing a
// jump or taking it out costs two per page, sealing a trampoline page one.
uint64_t ProtectionChanges();

// Copies `size` bytes over code at `address`. Every page the write touches is made RWX for the
// write (it never stops being executable, as other threads may run it) and then gets its own
// protection back. Throws Error if a protection change fails; if restoring fails, the bytes are
// already written.
void WriteCode(void* address, const void* bytes, size_t size);

// One page mapped within 2 GB of an address, so rel32 and disp32 fields there can reach it.
// Writable until Seal(); unmapped on destruction unless sealed.
class NearCodePage {
 public:
  // Throws Error if no page within reach of `near` is free (looked for in the recent mappings,
  // then once more in fresh ones).
  explicit NearCodePage(uintptr_t near);
  ~NearCodePage();
  NearCodePage(const NearCodePage&) = delete;
  NearCodePage& operator=(const NearCodePage&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const;

  // Makes the page read+execute and gives it up for good: it stays mapped while the process lives.
  // Throws Error (and keeps ownership) if the protection cannot be changed.
  uint8_t* Seal();

 private:
  uint8_t* data_ = nullptr;
};

}  // namespace subhook
