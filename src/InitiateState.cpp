// The mod API of every Lua state: which names exist, in which order they are registered,
// and the per-frame update. Later areas add their names at the marked places, in that order.
#include "InitiateState.h"

#include <algorithm>
#include <string>
#include <vector>

#include "log.h"
#include "luautil/luautil.h"
#include "util/logging.h"

using vldhook::lua_safe;
namespace lf = mox::lua_functions;

namespace vldhook {

namespace {

// Game thread only, like everything that touches Lua states.
std::vector<lua_State*> activeStates;
int updates = 0;

// log(...): the string forms of the arguments, four spaces apart, up to the first argument
// that has none.
int luaF_print(lua_State* L) {
  std::string message;
  int count = lua_gettop(L);
  for (int i = 1; i <= count; ++i) {
    if (i > 1) message += "    ";
    size_t length = 0;
    const char* text = lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER
                           ? lua_tolstring(L, i, &length)
                           : nullptr;
    if (!text) break;
    message.append(text, length);
  }
  mox::log::log(message, mox::log::MessageType::Lua);
  return 0;
}

int luaF_mox_info(lua_State* L) {
  lua_newtable(L);
  lua_pushstring(L, "gnu+linux");
  lua_setfield(L, -2, "platform");
  lua_pushstring(L, "x86-64");
  lua_setfield(L, -2, "arch");
  return 1;
}

const luaL_Reg kConsoleFunctions[] = {{nullptr, nullptr}};

const luaL_Reg kFileFunctions[] = {
    // GetDirectories, GetFiles, RemoveDirectory, DirectoryExists (file-system functions)
    // DirectoryHash (hashing)
    // FileExists (file-system functions)
    // FileHash (hashing)
    // MoveDirectory, CreateDirectory (file-system functions)
    {nullptr, nullptr}};

const luaL_Reg kMoxFunctions[] = {
    {"ispcallforced", lua_safe<lf::luaF_ispcallforced>},
    {"forcepcalls", lua_safe<lf::luaF_forcepcalls>},
    // parsexml, structid (miscellaneous functions)
    // ignoretweak (XML tweaker)
    // load_native (native plugins)
    {"mox_info", lua_safe<luaF_mox_info>},
    {"pcall", lf::luaF_mox_pcall},
    {"xpcall", lf::luaF_mox_xpcall},
    {nullptr, nullptr}};

void set_global_function(lua_State* L, const char* name, lua_CFunction function) {
  lua_pushcfunction(L, function);
  lua_setfield(L, LUA_GLOBALSINDEX, name);
}

void register_globals(lua_State* L) {
  set_global_function(L, "log", lua_safe<luaF_print>);
  set_global_function(L, "pcall", lf::luaF_pcall);
  set_global_function(L, "dofile", lf::luaF_dofile);
  // unzip (ZIP extraction)
  // dohttpreq (HTTP requests)
}

void register_tables(lua_State* L) {
  luaL_openlib(L, "console", kConsoleFunctions, 0);
  lua_pop(L, 1);
  luaL_openlib(L, "file", kFileFunctions, 0);
  lua_pop(L, 1);
  luaL_openlib(L, "mox", kMoxFunctions, 0);
  // Sub-tables of mox, in this order: scriptdata, vm, asset_db, async_io, wren_io.
  lua_pop(L, 1);
  // mox.xaudio (audio)
  // each loaded native plugin's AddToState, in load order
}

void run_entry_script(lua_State* L) {
  if (luaL_loadfilex(L, "mods/base/base.lua", nullptr) != 0) {
    log_error_on_top(L);
    lua_pop(L, 1);
    return;
  }
  // Through the loader's lua_call, so the entry script runs under the lua_call detour.
  lua_call(L, 0, 0);
}

}  // namespace

void add_active_state(lua_State* L) { activeStates.push_back(L); }

void remove_active_state(lua_State* L) {
  activeStates.erase(std::remove(activeStates.begin(), activeStates.end(), L), activeStates.end());
}

bool check_active_state(void* state) {
  return std::find(activeStates.begin(), activeStates.end(), state) != activeStates.end();
}

}  // namespace vldhook

namespace mox::lua_functions {

void initiate_lua(lua_State* L) {
  vldhook::add_active_state(L);
  vldhook::register_globals(L);
  vldhook::register_tables(L);
  log::log("Initiating Hook", log::MessageType::Log);
  vldhook::run_entry_script(L);
}

void update(lua_State* L) {
  (void)L;
  if (vldhook::updates == 0) log::log("Checking for updates", log::MessageType::Log);
  // From the third frame on: EventQueueMaster::GetSingleton()->ProcessEvents().
  // Then each loaded native plugin's Update(L), in load order.
  ++vldhook::updates;
}

void close(lua_State* L) { vldhook::remove_active_state(L); }

}  // namespace mox::lua_functions
