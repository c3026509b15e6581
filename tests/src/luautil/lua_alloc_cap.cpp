// A native function that end-to-end tests load with Engine.native to make the host's Lua heap
// refuse large blocks: the VM then fails exactly as it does when memory runs out, without a
// test having to fill gigabytes first.
#include <cstddef>

#include "obrix/lua_api.h"

namespace {

lua_Alloc original = nullptr;
void* original_data = nullptr;
size_t limit = 0;

// Refuses to grow a block beyond the limit; frees and everything else go to the VM's own
// allocator, which owns every block either way.
void* capped_alloc(void* data, void* block, size_t old_size, size_t new_size) {
  if (new_size > limit && new_size > old_size) return nullptr;
  return original(data, block, old_size, new_size);
}

}  // namespace

extern "C" {

// cap_lua_allocations(bytes): from now on the state's VM refuses any block larger than
// `bytes`. Once per process.
__attribute__((visibility("default"))) int cap_lua_allocations(lua_State* L) {
  limit = static_cast<size_t>(luaL_checkinteger(L, 1));
  if (!original) {
    original = lua_getallocf(L, &original_data);
    lua_setallocf(L, capped_alloc, original_data);
  }
  return 0;
}

}  // extern "C"
