// What the doctor needs to know of an ELF file it did not build: the header's class, type and
// machine, and the defined names of its symbol tables. Every offset is checked against the
// file's size, so a damaged or hostile file gives "not ELF" or no symbols, never a bad read.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace moxtool {

struct ElfFile {
  bool elf = false;      // the magic number and a header that fits
  bool is64 = false;     // ELFCLASS64
  bool little = false;   // ELFDATA2LSB
  uint16_t type = 0;     // 2 executable, 3 shared object (or position-independent executable)
  uint16_t machine = 0;  // 62 x86-64
  bool has_symtab = false;
  std::set<std::string> symtab;  // defined names of .symtab (value not 0)
  std::set<std::string> dynsym;  // defined names of .dynsym
};

constexpr uint16_t kElfExecutable = 2;
constexpr uint16_t kElfShared = 3;
constexpr uint16_t kElfX86_64 = 62;

// Reads `path`; with `symbols`, also its symbol tables. Throws Failure when it cannot be read.
ElfFile read_elf(const std::string& path, bool symbols);

// A host symbol the loader looks up in the game's .symtab, and what stops working without it.
struct HostSymbol {
  std::string name;
  const char* needed_for;
  bool required;  // the loader cannot start (or stops at its first use) without it
};

// Every host symbol the loader uses: the engine functions and variables, and the Lua API.
const std::vector<HostSymbol>& host_symbols();

}  // namespace moxtool
