// The Engine table: the host's own Lua functions, present in every state the engine creates.
#pragma once

#include <lua.hpp>

namespace engine {

// Registers the global table Engine in `L`.
void open_engine_lib(lua_State* L);

}  // namespace engine
