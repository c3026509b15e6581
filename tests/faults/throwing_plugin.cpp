// A native plugin whose set-up, state set-up or update throws (or raises a Lua error), built once
// per way (see CMakeLists.txt):
// a plugin is foreign code, and one that throws must cost its own load, not the game.
#include <stdexcept>

#include "obrix/plugin.h"

OBRX_PLUGIN_EXPORT const uint64_t OBRX_API_REVISION = OBRX_PLUGIN_API_REVISION;

OBRX_PLUGIN_EXPORT void Obrix_Plugin_Setup() {
#if defined(THROW_IN_SETUP_STD)
  throw std::runtime_error("set-up failed in the plugin");
#elif defined(THROW_IN_SETUP_TEXT)
  throw "set-up failed as a bare text";
#elif defined(THROW_IN_SETUP_INT)
  throw 42;
#endif
}

OBRX_PLUGIN_EXPORT void Obrix_Plugin_Init_State(lua_State* L) {
#if defined(THROW_IN_INIT_STATE)
  throw std::runtime_error("state set-up failed in the plugin");
#elif defined(THROW_IN_INIT_STATE_TEXT)
  throw "state set-up failed as a bare text";
#elif defined(THROW_IN_INIT_STATE_INT)
  throw 42;
#elif defined(RAISE_IN_INIT_STATE)
  luaL_error(L, "state set-up raised a Lua error");
#endif
  lua_pushboolean(L, 1);
  lua_setfield(L, LUA_GLOBALSINDEX, "throwing_plugin_wired");
}

#if defined(THROW_IN_UPDATE_INT)
// Counts its calls in the main state, then throws: the loader must stop calling it.
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Update(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "throwing_updates");
  const lua_Integer calls = lua_tointeger(L, -1);
  lua_pop(L, 1);
  lua_pushinteger(L, calls + 1);
  lua_setfield(L, LUA_GLOBALSINDEX, "throwing_updates");
  throw 7;
}
#endif
