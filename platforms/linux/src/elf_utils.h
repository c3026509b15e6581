// Lookup of host symbols by exact (mangled) name in the host executable's own .symtab.
#pragma once

#include <cstddef>
#include <vector>

namespace mox::elf_utils {

// Maps /proc/self/exe, locates .symtab and .strtab and finds every host name the loader uses
// in one walk of the table; call once before find_sym.
void init();
// The same, finding `names` in that walk instead of the loader's own list.
void init(const std::vector<const char*>& names);

// Address of the first host symbol named exactly `name`, or null when there is none.
void* find_sym(const char* name);

// The mapped .symtab and .strtab, for walks of every entry (the crash report names native
// frames with them); all null before init() and once the mapping is gone at exit.
struct SymbolTable {
  const char* entries = nullptr;
  size_t size = 0;        // bytes
  size_t entry_size = 0;  // bytes per entry
  const char* strings = nullptr;
  size_t strings_size = 0;
};
SymbolTable symbol_table();

}  // namespace mox::elf_utils
