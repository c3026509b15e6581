// Lookup of host symbols by exact (mangled) name in the host executable's own .symtab.
#pragma once

namespace mox::elf_utils {

// Reads /proc/self/exe and locates .symtab and .strtab; call once before find_sym.
void init();

// Address of the first host symbol named exactly `name`, or null when there is none.
void* find_sym(const char* name);

}  // namespace mox::elf_utils
