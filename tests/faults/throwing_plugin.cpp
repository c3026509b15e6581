// A native plugin whose set-up or state set-up throws, built once per way (see CMakeLists.txt):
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
#endif
  lua_pushboolean(L, 1);
  lua_setfield(L, LUA_GLOBALSINDEX, "throwing_plugin_wired");
}
