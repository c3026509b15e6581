// Lua helpers shared by the mod API: protected calls of callbacks, the error overlay of the
// mod framework, the guard that keeps C++ exceptions out of the host's Lua frames, and the
// text-only loaders of mox.vm.
#pragma once

#include <exception>
#include <string>

#include "lua_api.h"

namespace vldhook {

// Calls the function below the `nargs` arguments without a handler; a runtime error is logged
// and popped, so a failed callback leaves the stack as a call without results would.
void handled_pcall(lua_State* L, int nargs, int nresults);

// After a call through lua_call failed and was survived, `left` values stand where its results
// were expected; the caller counts on exactly `nresults` of them, so they become that many nils
// (with LUA_MULTRET they stay as they are).
void settle_failed_call(lua_State* L, int left, int nresults);

// Logs the error message on top of the stack at the error level (the value stays there).
void log_error_on_top(lua_State* L);

// Hands a caught error message to the mod framework's NotifyErrorOverlay, if it defines one.
void NotifyErrorOverlay(lua_State* L, const char* message);

// Runs the Lua C function F; a C++ exception leaving it becomes a Lua error with its message.
// Lua errors themselves are not std::exceptions and pass through untouched.
template <lua_CFunction F>
int lua_safe(lua_State* L) {
  std::string message;
  try {
    return F(L);
  } catch (const std::exception& e) {
    message = e.what();
  }
  return luaL_error(L, "%s", message.c_str());
}

}  // namespace vldhook

namespace mox::lua_functions {

// The forced protected call of the lua_call detour: traceback handler, errors logged and
// shown to the mod framework, nothing left where the results were expected.
void perform_lua_pcall(lua_State* L, int nargs, int nresults);

// Lua functions of this unit, registered by initiate_lua.
int luaF_pcall(lua_State* L);
int luaF_dofile(lua_State* L);
int luaF_mox_pcall(lua_State* L);
int luaF_mox_xpcall(lua_State* L);
int luaF_forcepcalls(lua_State* L);
int luaF_ispcallforced(lua_State* L);

// The mox.vm table: Lua source compiled in text mode only (precompiled chunks are refused).
// mox.vm.load(source [, chunk name]): the function, or nil and the message.
int luaF_vm_load(lua_State* L);
// mox.vm.loadfile(name): the function, or nil and the message.
int luaF_vm_loadfile(lua_State* L);
// mox.vm.dofile(name): every value the file's chunk returns; compile errors are raised.
int luaF_vm_dofile(lua_State* L);

}  // namespace mox::lua_functions
