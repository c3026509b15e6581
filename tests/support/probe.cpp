// Native probe functions that end-to-end tests load into a Lua state through the host's
// Engine.native: they call the loader's exported Lua API as a native plugin would.
#include <stdexcept>
#include <thread>

#include "obrix/lua_api.h"

extern "C" {

// probe_call(f, ...): calls f through the loader's lua_call with every result returned.
__attribute__((visibility("default"))) int probe_call(lua_State* L) {
  int base = lua_gettop(L);
  lua_call(L, base - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// probe_call_count(nresults, f, ...): calls f through the loader's lua_call asking for
// nresults results; returns how many values stood afterwards.
__attribute__((visibility("default"))) int probe_call_count(lua_State* L) {
  int nresults = static_cast<int>(lua_tointeger(L, 1));
  lua_remove(L, 1);
  lua_call(L, lua_gettop(L) - 1, nresults);
  lua_pushinteger(L, lua_gettop(L));
  return 1;
}

// probe_error(format, ...): raises luaL_error with one integer or string argument.
__attribute__((visibility("default"))) int probe_error(lua_State* L) {
  const char* format = lua_tolstring(L, 1, nullptr);
  if (lua_type(L, 2) == LUA_TNUMBER)
    return luaL_error(L, format, static_cast<int>(lua_tointeger(L, 2)));
  return luaL_error(L, format, lua_tolstring(L, 2, nullptr));
}

// probe_pushfstring(format, integer, string): the host-formatted text.
__attribute__((visibility("default"))) int probe_pushfstring(lua_State* L) {
  lua_pushfstring(L, lua_tolstring(L, 1, nullptr), static_cast<int>(lua_tointeger(L, 2)),
                  lua_tolstring(L, 3, nullptr));
  return 1;
}

// probe_first_use_race(): two threads make the first call of one entry point at once;
// returns both results (the state's hook count, 0).
__attribute__((visibility("default"))) int probe_first_use_race(lua_State* L) {
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = lua_gethookcount(L); });
  std::thread b([&] { results[1] = lua_gethookcount(L); });
  a.join();
  b.join();
  lua_pushinteger(L, results[0]);
  lua_pushinteger(L, results[1]);
  return 2;
}

}  // extern "C"

namespace probe {
// Exported under its C++ name, so the crash report has a frame name to demangle.
__attribute__((visibility("default"), noinline)) void raise_uncaught() {
  throw std::runtime_error("probe exception");
}
}  // namespace probe

extern "C" {

// probe_throw(): a C++ exception that nothing catches, on a thread of its own.
__attribute__((visibility("default"))) int probe_throw(lua_State*) {
  std::thread(probe::raise_uncaught).join();
  return 0;
}

}  // extern "C"
