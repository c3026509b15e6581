// Names native frames after the game executable's functions, in one walk of its .symtab.
// Runs inside the crash handler: no allocation, no lock, only the stack.
#include "host_frames.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace mox::error {

namespace {

// A frame to name, by the address looked up for it.
struct Wanted {
  uintptr_t key;
  uint32_t frame;
};

// The function with the greatest start in the range of one sorted key: starts above the
// previous key and at or below this one.
struct Candidate {
  const char* name = nullptr;
  uintptr_t start = 0;
  uint64_t size = 0;
};

bool is_function(const Elf64_Sym& symbol, size_t strings_size) {
  return ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_value != 0 && symbol.st_name < strings_size;
}

// Equal starts are aliases: the first in table order stands, unless only a later one has a size.
bool better(const Candidate& held, const Elf64_Sym& symbol) {
  if (!held.name || symbol.st_value > held.start) return true;
  return symbol.st_value == held.start && held.size == 0 && symbol.st_size != 0;
}

}  // namespace

void name_host_frames(const elf_utils::SymbolTable& table, void* const* frames, size_t count,
                      HostFunction* names) {
  for (size_t i = 0; i < count; ++i) names[i] = HostFunction{};
  if (!table.entries || !table.strings || table.entry_size < sizeof(Elf64_Sym)) return;
  count = std::min(count, kMaxHostFrames);

  // A return address is the instruction after a call, which is the next function's first byte
  // when the call ends a function that does not return; one byte back is still the caller's.
  // For the interrupted instruction of a signalled frame one byte back stays in its function
  // unless the fault hit a function's very first byte.
  Wanted wanted[kMaxHostFrames];
  size_t keys = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    if (address != 0) wanted[keys++] = {address - 1, static_cast<uint32_t>(i)};
  }
  if (keys == 0) return;
  std::sort(wanted, wanted + keys, [](const Wanted& a, const Wanted& b) { return a.key < b.key; });

  Candidate candidates[kMaxHostFrames];
  uintptr_t lastStart = 0;
  const char* const end = table.entries + table.size / table.entry_size * table.entry_size;
  for (const char* entry = table.entries; entry < end; entry += table.entry_size) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, entry, sizeof symbol);
    if (!is_function(symbol, table.strings_size)) continue;
    lastStart = std::max<uintptr_t>(lastStart, symbol.st_value);
    if (symbol.st_value > wanted[keys - 1].key) continue;
    const Wanted* first = std::lower_bound(
        wanted, wanted + keys, symbol.st_value,
        [](const Wanted& w, uintptr_t start) { return w.key < start; });
    Candidate& held = candidates[first - wanted];
    if (better(held, symbol)) held = {table.strings + symbol.st_name, symbol.st_value, symbol.st_size};
  }

  // A key's nearest start is its own range's candidate, or failing that the one below it.
  Candidate nearest;
  for (size_t k = 0; k < keys; ++k) {
    if (candidates[k].name) nearest = candidates[k];
    if (!nearest.name) continue;
    // A size of zero says nothing of the end: such a function holds all up to the next start,
    // and the last one nothing past its own (other modules lie above the game).
    if (nearest.size != 0 ? wanted[k].key - nearest.start >= nearest.size
                          : wanted[k].key >= lastStart)
      continue;
    names[wanted[k].frame] = {nearest.name, nearest.start};
  }
}

}  // namespace mox::error
