// The loader's footholds in the game: detours on the engine's Lua state constructor, its
// per-frame update, its XML parser, the loader's own lua_call and lua_close, and the host's
// own lua_close.
#pragma once

#include <cstdint>

#include "host_types.h"
#include "subhook.h"

namespace mox {

extern subhook::Hook gameUpdateDetour;
extern subhook::Hook luaNewStateDetour;
extern subhook::Hook luaCallDetour;
extern subhook::Hook luaCloseDetour;
extern subhook::Hook nodeFromXMLDetour;
extern subhook::Hook hostLuaCloseDetour;

using newstate_fn = void* (*)(dsl::LuaInterface*, bool, bool, dsl::LuaInterface::Allocation);
using game_update_fn = void* (*)(void*);
using node_from_xml_fn = void* (*)(dsl::Node&, const char*, const unsigned long&);
using lua_close_fn = void (*)(lua_State*);

extern newstate_fn dsl_lua_newstate;
extern game_update_fn do_game_update;
extern node_from_xml_fn node_from_xml;
extern lua_close_fn host_lua_close;  // the host's own; null when its symbol table lacks it

// Resolves the host functions and installs every detour; ends the process if one is missing.
void mox_init_hooks();

// Installs a detour that takes itself out around its calls to the target. The thread-safe mode
// comes first: taking the detour out is then a per-thread mark, no code write. A target whose
// first instructions cannot be moved gets the classic jump, written and restored around every
// call, and the log says so in one line naming `name` and why. False (GetError() says why) if
// neither mode could be installed.
bool install_detour(subhook::Hook& hook, void* target, void* detour, const char* name);

void* dt_Application_update(void* application);
void* dt_dsl_lua_newstate(dsl::LuaInterface* self, bool b1, bool b2,
                          dsl::LuaInterface::Allocation allocation);
void dt_lua_call(lua_State* L, int nargs, int nresults);
void dt_lua_close(lua_State* L);
void dt_host_lua_close(lua_State* L);
void* dt_node_from_xml(dsl::Node& node, const char* text, const unsigned long& length);

namespace platform {

extern const uint64_t* last_loaded_name;
extern const uint64_t* last_loaded_ext;

void InitPlatform();
void ClosePlatform();

namespace lua {
bool GetForcePCalls();
void SetForcePCalls(bool force);
}  // namespace lua

}  // namespace platform
}  // namespace mox

namespace vldhook {
// Platform set-up and the background warm-up of the bundle index.
void InitiateStates();
}  // namespace vldhook
