// A native plugin for the loader's tests, built several times with different exports (see
// CMakeLists.txt): a good one, one without push function, one per way of failing to load, and
// one whose state set-up runs Lua, and one that loads another plugin from inside its state set-up
// or update. It counts what the loader calls and makes those counts visible to Lua.
#include <string>

#include "obrix/plugin.h"

// Each variant has its own name, so several of them can share one Lua state.
#ifndef TEST_PLUGIN_NAME
#define TEST_PLUGIN_NAME "test_plugin"
#endif
#define TEST_PLUGIN_TABLE TEST_PLUGIN_NAME "_table"
#define TEST_PLUGIN_FRAMES TEST_PLUGIN_NAME "_frames"
#ifndef TEST_PLUGIN_REVISION
#define TEST_PLUGIN_REVISION OBRX_PLUGIN_API_REVISION
#endif

namespace {

int setups = 0;
int init_states = 0;
int updates = 0;

int push_count(lua_State* L, int count) {
  lua_pushinteger(L, count);
  return 1;
}

int lua_setups(lua_State* L) { return push_count(L, setups); }
int lua_init_states(lua_State* L) { return push_count(L, init_states); }
int lua_updates(lua_State* L) { return push_count(L, updates); }

// log(message, level, file, line): straight to the loader's log export.
int lua_log(lua_State* L) {
  mox::plugins::obrix_export_unix_logger(lua_tolstring(L, 1, nullptr),
                                         static_cast<int>(lua_tointeger(L, 2)),
                                         lua_tolstring(L, 3, nullptr),
                                         static_cast<int>(lua_tointeger(L, 4)));
  return 0;
}

#ifdef TEST_PLUGIN_REENTRANT
// A path handed over by one state's set-up, loaded during the next state's set-up.
std::string next_state_load;

// The string global `name` of L into `out`, and the global cleared; false without one.
bool take_global(lua_State* L, const char* name, std::string& out) {
  lua_getfield(L, LUA_GLOBALSINDEX, name);
  const bool found = lua_type(L, -1) == LUA_TSTRING;
  if (found) out = lua_tostring(L, -1);
  lua_pop(L, 1);
  if (!found) return false;
  lua_pushnil(L);
  lua_setfield(L, LUA_GLOBALSINDEX, name);
  return true;
}

// mox.load_native(path) in L, as a plugin would call it: through the loader's lua_call.
void load_native(lua_State* L, const std::string& path) {
  lua_getfield(L, LUA_GLOBALSINDEX, "mox");
  lua_getfield(L, -1, "load_native");
  lua_remove(L, -2);
  lua_pushstring(L, path.c_str());
  lua_call(L, 1, 0);
}
#endif

const luaL_Reg kFunctions[] = {{"setups", lua_setups},
                               {"init_states", lua_init_states},
                               {"updates", lua_updates},
                               {"log", lua_log},
                               {nullptr, nullptr}};

}  // namespace

#ifdef TEST_PLUGIN_UNRESOLVED
// Defined nowhere: opening the plugin with every symbol bound at once must fail.
extern "C" int obrix_test_symbol_defined_nowhere();
#endif

#ifndef TEST_PLUGIN_NO_REVISION
OBRX_PLUGIN_EXPORT const uint64_t OBRX_API_REVISION = TEST_PLUGIN_REVISION;
#endif

#ifndef TEST_PLUGIN_NO_SETUP
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Setup() {
#ifdef TEST_PLUGIN_UNRESOLVED
  setups += obrix_test_symbol_defined_nowhere();
#endif
  ++setups;
  OBRX_LOG(mox::plugins::OBRX_LOG_INFO, "test plugin " TEST_PLUGIN_NAME " set up");
}
#endif

#ifndef TEST_PLUGIN_NO_INIT_STATE
// Loaded twice under two names, the plugin finds its table already there the second time.
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Init_State(lua_State* L) {
  ++init_states;
  luaL_register(L, TEST_PLUGIN_TABLE, kFunctions);
  lua_pop(L, 1);
#ifdef TEST_PLUGIN_RUNS_LUA
  // Calls the global on_plugin_state(), protected: an error must not unwind through the loader
  // that called this set-up. Its message lands in the global on_plugin_state_error.
  lua_getfield(L, LUA_GLOBALSINDEX, "on_plugin_state");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  if (lua_pcall(L, 0, 0, 0) != 0) lua_setfield(L, LUA_GLOBALSINDEX, "on_plugin_state_error");
#endif
#ifdef TEST_PLUGIN_REENTRANT
  std::string path;
  if (take_global(L, "load_in_next_state", next_state_load)) return;
  if (next_state_load.empty()) return;
  path.swap(next_state_load);
  load_native(L, path);
#endif
}
#endif

// Counts, and marks the state it was given, so tests see which state gets the update.
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Update(lua_State* L) {
  ++updates;
  lua_getfield(L, LUA_GLOBALSINDEX, TEST_PLUGIN_FRAMES);
  const lua_Integer frames = lua_tointeger(L, -1);
  lua_pop(L, 1);
  lua_pushinteger(L, frames + 1);
  lua_setfield(L, LUA_GLOBALSINDEX, TEST_PLUGIN_FRAMES);
#ifdef TEST_PLUGIN_REENTRANT
  std::string path;
  if (take_global(L, "load_in_update", path)) load_native(L, path);
#endif
}

#ifndef TEST_PLUGIN_NO_PUSH
// Pushes a marker and the set-up count; the lying variant claims more values than it pushed.
OBRX_PLUGIN_EXPORT int Obrix_Plugin_PushLua(lua_State* L) {
  lua_pushstring(L, "pushed");
#ifdef TEST_PLUGIN_PUSH_LIES
  return 5;
#else
  lua_pushinteger(L, setups);
  return 2;
#endif
}
#endif
