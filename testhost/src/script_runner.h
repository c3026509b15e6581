// The engine's own protected runs of Lua code (main script, per-frame callback, Engine.eval),
// bound to the VM inside the executable.
#pragma once

#include <optional>
#include <string>

#include <lua.hpp>

namespace engine {

// Outcome of a protected run: empty on success, otherwise the error message.
using ScriptError = std::optional<std::string>;

// Loads and runs the Lua file at `path`; its results are dropped.
ScriptError run_file(lua_State* L, const char* path);

// Calls the global function `name` with one integer argument, if that global is a function.
ScriptError call_global_if_defined(lua_State* L, const char* name, lua_Integer argument);

// Loads `code` as a chunk and runs it, leaving all of its results on the stack.
ScriptError run_chunk(lua_State* L, const std::string& code, const char* chunk_name);

// The text of the value at `index`, as the state's own `tostring` makes it.
ScriptError to_display_text(lua_State* L, int index, std::string& text);

// Writes "engine script error: <message>" and a line end to standard error.
void report_script_error(const std::string& message);

}  // namespace engine
