// The host names the loader looks up, defined in the lookup benchmark's own binary behind its
// filler symbols, so the benchmark walks a .symtab laid out like the game's.
#pragma once

#include <vector>

namespace mox::bench {

struct HostName {
  const char* name;
  const void* address;  // of the definition in this binary: what a lookup must return
};

// The lookups the loader makes while it starts and creates its first Lua state, in that order.
const std::vector<HostName>& startup_lookups();

// The exported Lua API names. Each forwarded entry point looks its own name up on its first
// call; the two variadic ones (last here) forward to others instead, so they are an upper bound.
const std::vector<HostName>& lua_api_lookups();

}  // namespace mox::bench
