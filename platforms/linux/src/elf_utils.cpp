// Reads the host executable into memory and walks its .symtab by name. The host is a
// fixed-address executable, so a symbol's link-time value is its run-time address.
#include "elf_utils.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "mox_assert.h"

namespace mox::elf_utils {

namespace {

// Offsets of the ELF64 fields the lookup reads; nothing else of the file is trusted or checked.
constexpr size_t kShoff = 40, kShnum = 60, kShstrndx = 62, kSectionHeaderSize = 64;
constexpr size_t kShName = 0, kShOffset = 24, kShSize = 32, kShEntsize = 56;
constexpr size_t kStName = 0, kStValue = 8;

std::vector<char> ownElf;
const char* hostElfHeader = nullptr;
const char* hostSymtabHeader = nullptr;
const char* hostStrtabHeader = nullptr;

template <typename T>
T field(const char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

bool read_own_exe(std::vector<char>& buffer) {
  std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
  std::streamoff size = in.tellg();
  if (!in || size < 0) return false;
  in.seekg(0);
  buffer.resize(static_cast<size_t>(size));
  in.read(buffer.data(), size);
  return !in.fail();
}

const char* get_elf_section_header_by_index(const char* header, size_t index) {
  return header + field<uint64_t>(header, kShoff) + index * kSectionHeaderSize;
}

const char* find_elf_section_header_by_name(const char* header, const char* name) {
  const char* names = header + field<uint64_t>(
      get_elf_section_header_by_index(header, field<uint16_t>(header, kShstrndx)), kShOffset);
  uint16_t count = field<uint16_t>(header, kShnum);
  for (size_t i = 0; i < count; ++i) {
    const char* section = get_elf_section_header_by_index(header, i);
    if (std::strcmp(names + field<uint32_t>(section, kShName), name) == 0) return section;
  }
  return nullptr;
}

const char* find_elf_symbol_by_name(const char* header, const char* symtab, const char* strtab,
                                    const char* name) {
  const char* strings = header + field<uint64_t>(strtab, kShOffset);
  const char* entry = header + field<uint64_t>(symtab, kShOffset);
  const char* end = entry + field<uint64_t>(symtab, kShSize);
  uint64_t step = field<uint64_t>(symtab, kShEntsize);
  if (step == 0) return nullptr;
  for (; entry < end; entry += step) {
    if (std::strcmp(strings + field<uint32_t>(entry, kStName), name) == 0) return entry;
  }
  return nullptr;
}

}  // namespace

void init() {
  MOX_ASSERT(read_own_exe(ownElf), "Failed to read /proc/self/exe into a buffer");
  MOX_ASSERT(ownElf.size() >= 4 && std::memcmp(ownElf.data(), "\x7f" "ELF", 4) == 0,
             "Found /proc/self/exe, but it lacks the ELF magic number");
  const char* header = ownElf.data();
  const char* symtab = find_elf_section_header_by_name(header, ".symtab");
  MOX_ASSERT(symtab, "Couldn't find .symtab ELF section header");
  const char* strtab = find_elf_section_header_by_name(header, ".strtab");
  MOX_ASSERT(strtab, "Couldn't find .strtab ELF section header");
  hostElfHeader = header;
  hostSymtabHeader = symtab;
  hostStrtabHeader = strtab;
}

void* find_sym(const char* name) {
  MOX_ASSERT(hostElfHeader && hostSymtabHeader && hostStrtabHeader,
             "You forgot to call mox::elf_utils::init()");
  const char* entry =
      find_elf_symbol_by_name(hostElfHeader, hostSymtabHeader, hostStrtabHeader, name);
  if (!entry) return nullptr;
  // An undefined entry has value 0; to the caller that is the same as no symbol.
  return reinterpret_cast<void*>(field<uint64_t>(entry, kStValue));
}

}  // namespace mox::elf_utils
