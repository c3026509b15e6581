// Lua helpers shared by the mod API: protected calls of callbacks, the error overlay of the
// mod framework, the guard that keeps C++ exceptions out of the host's Lua frames, and the
// text-only loaders of mox.vm.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "obrix/lua_api.h"
#include "util/barrier.h"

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

// Which values a path argument may be.
enum class PathArg {
  kStringOrNumber,  // as luaL_checklstring reads it: a number becomes its text
  kStringOnly,      // anything but a string is a type error ("string expected, got ...")
};

// The path argument at `index`, or a Lua argument error. A zero byte inside it is an argument
// error too: the C library would end the path there and act on another one.
std::string check_path_arg(lua_State* L, int index, PathArg accepts = PathArg::kStringOrNumber);

namespace detail {
template <typename Body>
int run_protected_body(lua_State* L) {
  Body& body = *static_cast<Body*>(lua_touserdata(L, 1));
  std::string failure;
  if (catch_native([&] { body(L); }, failure)) return 0;
  return luaL_error(L, "%s", failure.c_str());
}
// Takes the error of a failed lua_cpcall off the stack into `error`.
bool finish_protected(lua_State* L, int status, std::string& error);
}  // namespace detail

// Runs body(L) inside lua_cpcall, so that an error raised while it pushes values (above all a
// failed allocation) ends only this run instead of panicking the VM. False, with the error's
// text in `error`, when it was cut short. The stack is left as it was found either way.
template <typename Body>
bool run_protected(lua_State* L, Body&& body, std::string& error) {
  using Stored = std::remove_reference_t<Body>;
  void* data = const_cast<void*>(static_cast<const void*>(std::addressof(body)));
  return detail::finish_protected(L, lua_cpcall(L, detail::run_protected_body<Stored>, data), error);
}

// Releases a registry reference; even that may need memory, so it runs protected.
void release_reference(lua_State* L, int reference);

// Logs the one error line of a background result the VM could not take.
void log_undelivered(const std::string& what, const std::string& reason);

// A protected call of a callback with its errors handled: handled_pcall or a unit's own.
using ProtectedCall = void (*)(lua_State* L, int nargs, int nresults);

// Delivers a background result to the callback behind `callback`: push(L) pushes its arguments
// and returns how many, and `call` calls it, all under run_protected. When the VM cannot take
// the result (it ran out of memory before the callback ran), one error line names `what` and
// push_failure(L, reason) pushes the callback's failure form instead. The reference is released
// in every case.
template <typename Push, typename PushFailure>
void deliver_result(lua_State* L, int callback, ProtectedCall call, const std::string& what,
                    Push&& push, PushFailure&& push_failure) {
  bool called = false;
  std::string error;
  const bool delivered = run_protected(L, [&](lua_State* S) {
    lua_rawgeti(S, LUA_REGISTRYINDEX, callback);
    const int count = push(S);
    called = true;
    call(S, count, 0);
  }, error);
  if (!delivered && !called) {
    log_undelivered(what, error);
    std::string ignored;
    run_protected(L, [&](lua_State* S) {
      lua_rawgeti(S, LUA_REGISTRYINDEX, callback);
      const int count = push_failure(S, error);
      call(S, count, 0);
    }, ignored);
  }
  release_reference(L, callback);
}

// Runs the Lua C function F; a C++ exception of any type leaving it becomes a Lua error with its
// text ("unknown exception" for one without). Lua errors come from another runtime and pass
// through untouched.
template <lua_CFunction F>
int lua_safe(lua_State* L) {
  int results = 0;
  std::string message;
  if (catch_native([&] { results = F(L); }, message)) return results;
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
