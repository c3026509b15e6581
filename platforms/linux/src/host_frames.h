// Names for native stack frames inside the game executable, from its full .symtab:
// backtrace_symbols knows only the few functions the game exports, so the crash report would
// otherwise show the game's own frames as bare addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "elf_utils.h"

namespace mox::error {

// The game function that holds a frame: its mangled name (pointing into the mapped .strtab)
// and its first address. A null name: no function of the table holds the frame.
struct HostFunction {
  const char* name = nullptr;
  uintptr_t start = 0;
};

// The most frames one call names; those past it keep a null name.
constexpr size_t kMaxHostFrames = 1024;

// Names each of the `count` frames of a backtrace (return addresses, and the interrupted
// instruction of a signalled frame) with the function of `table` that holds it, in one walk of
// the table. A frame is held by the function with the nearest start at or below it, unless
// that function's size ends before the frame; one without a size reaches up to the next start
// (the last one holds nothing past its start). Allocates nothing, takes no lock and keeps no
// state: the signal handler calls it on the table mapped at start-up, so nothing has to be
// prepared before a crash. An empty table (not mapped) names nothing.
void name_host_frames(const elf_utils::SymbolTable& table, void* const* frames, size_t count,
                      HostFunction* names);

}  // namespace mox::error
