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

// The 107 forwarded Lua API names: each entry point looks its own name up on its first call.
// (The two variadic ones forward to others and look nothing up.)
const std::vector<HostName>& lua_api_lookups();

}  // namespace mox::bench
