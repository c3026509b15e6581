// Protected runs of Lua code for the engine, and how their errors are shown.
#include "script_runner.h"

#include <cstdio>

namespace engine {

namespace {

// Pops the error value left by a failed load or call and returns its text.
std::string pop_error(lua_State* L) {
  std::string message;
  if (const char* text = lua_tostring(L, -1)) {
    // Copied before the pop below, since Lua may collect the string once it is off the stack.
    message = text;
  } else {
    message = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
  }
  lua_pop(L, 1);
  return message;
}

}  // namespace

ScriptError run_file(lua_State* L, const char* path) {
  // The call runs only if loading succeeded; either failure leaves one error value for pop_error
  // to take.
  if (luaL_loadfile(L, path) != 0 || lua_pcall(L, 0, 0, 0) != 0) return pop_error(L);
  return std::nullopt;
}

ScriptError call_global_if_defined(lua_State* L, const char* name, lua_Integer argument) {
  lua_getglobal(L, name);
  if (!lua_isfunction(L, -1)) {
    // Whatever the global held, nil included, comes off so that the stack ends at its earlier
    // height.
    lua_pop(L, 1);
    return std::nullopt;
  }
  lua_pushinteger(L, argument);
  if (lua_pcall(L, 1, 0, 0) != 0) return pop_error(L);
  return std::nullopt;
}

ScriptError run_chunk(lua_State* L, const std::string& code, const char* chunk_name) {
  if (luaL_loadbuffer(L, code.data(), code.size(), chunk_name) != 0 ||
      lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    return pop_error(L);
  }
  return std::nullopt;
}

ScriptError to_display_text(lua_State* L, int index, std::string& text) {
  // Made absolute before anything is pushed: with three values on the stack, -1 becomes 3 - 1 + 1
  // = 3, while after the next push -1 would mean the tostring function.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  lua_getglobal(L, "tostring");
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != 0) return pop_error(L);
  size_t length = 0;
  const char* bytes = lua_tolstring(L, -1, &length);
  // A number passes too, as lua_tolstring converts it; other non-string results give null.
  if (bytes == nullptr) {
    lua_pop(L, 1);
    return std::string("'tostring' must return a string");
  }
  // The explicit length keeps embedded zero bytes.
  text.assign(bytes, length);
  lua_pop(L, 1);
  return std::nullopt;
}

void report_script_error(const std::string& message) {
  std::fprintf(stderr, "engine script error: %s\n", message.c_str());
  std::fflush(stderr);
}

}  // namespace engine
