// An example native plugin: adds the Lua table `example` with a greeting function to every
// Lua state, counts the game's frames, and tells mox.load_native its version.
#include <obrix/plugin.h>

namespace {

// Written by the per-frame update and read from Lua: both run on the game thread.
lua_Integer frames = 0;

// example.greet(name): "hello, " .. name
int example_greet(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_pushfstring(L, "hello, %s", name);
  return 1;
}

// example.frames(): the frames that have run since the plugin was loaded.
int example_frames(lua_State* L) {
  lua_pushinteger(L, frames);
  return 1;
}

const luaL_Reg kExampleFunctions[] = {
    {"greet", example_greet}, {"frames", example_frames}, {nullptr, nullptr}};

}  // namespace

OBRX_PLUGIN_EXPORT const uint64_t OBRX_API_REVISION = OBRX_PLUGIN_API_REVISION;

OBRX_PLUGIN_EXPORT void Obrix_Plugin_Setup() {
  OBRX_LOG(mox::plugins::OBRX_LOG_INFO, "example plugin ready");
}

OBRX_PLUGIN_EXPORT void Obrix_Plugin_Init_State(lua_State* L) {
  luaL_register(L, "example", kExampleFunctions);
  lua_pop(L, 1);
}

OBRX_PLUGIN_EXPORT void Obrix_Plugin_Update(lua_State*) { ++frames; }

// mox.load_native returns this after its status: local ok, version = mox.load_native(path)
OBRX_PLUGIN_EXPORT int Obrix_Plugin_PushLua(lua_State* L) {
  lua_pushstring(L, "example 1.0");
  return 1;
}
