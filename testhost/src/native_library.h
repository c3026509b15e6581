// Native add-ons: Lua C functions that the game takes from shared objects at run time.
#pragma once

#include <string>

#include <lua.hpp>

namespace engine {

// Loads the shared object at `path` (RTLD_NOW | RTLD_GLOBAL, kept until exit) and returns its
// `symbol` as a Lua C function; on failure returns null and sets `error` to the loader's text.
lua_CFunction load_native_function(const char* path, const char* symbol, std::string& error);

}  // namespace engine
