// Protected calls: the global pcall and dofile that log errors with a traceback, the plain
// mox.pcall and mox.xpcall, the forced-protected-call switch, the C-side helpers, and the
// text-only loaders of mox.vm.
#include "luautil.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "log.h"
#include "util/files.h"
#include "util/logging.h"

using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

// Bound by the dynamic linker to the host's export on its first call; weak, so that programs
// that link the loader's objects without a host (the unit tests) still link.
extern "C" int lua_loadx(lua_State* L, lua_Reader reader, void* data, const char* chunkname,
                         const char* mode) __attribute__((weak));

namespace vldhook {

namespace {
bool overlay_warning_printed = false;
}

void settle_failed_call(lua_State* L, int left, int nresults) {
  if (nresults == LUA_MULTRET) return;
  lua_pop(L, left);
  for (int i = 0; i < nresults; ++i) lua_pushnil(L);
}

void log_error_on_top(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  VLD_LOG(LT_ERROR, (message ? message : "(error object is not a string)"));
}

void handled_pcall(lua_State* L, int nargs, int nresults) {
  const int status = lua_pcall(L, nargs, nresults, 0);
  if (status == 0) return;
  if (status == LUA_ERRRUN) {
    const char* message = lua_tostring(L, -1);
    VLD_LOG(LT_LOG, (message ? message : "(error object is not a string)"));
  }
  // Every failure leaves its error value, an out-of-memory one too.
  lua_pop(L, 1);
}

std::string check_path_arg(lua_State* L, int index, PathArg accepts) {
  if (accepts == PathArg::kStringOnly && lua_type(L, index) != LUA_TSTRING)
    luaL_typerror(L, index, "string");
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  if (Util::HoldsZeroByte(std::string_view(text, length))) luaL_argerror(L, index, "the path holds a zero byte");
  return std::string(text, length);
}

namespace detail {
bool finish_protected(lua_State* L, int status, std::string& error) {
  if (status == 0) return true;
  // Not lua_tostring: converting a number would need memory too.
  size_t length = 0;
  const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
  error = text ? std::string(text, length) : std::string("(error object is not a string)");
  lua_pop(L, 1);
  return false;
}
}  // namespace detail

void release_reference(lua_State* L, int reference) {
  std::string ignored;
  run_protected(L, [reference](lua_State* S) { luaL_unref(S, LUA_REGISTRYINDEX, reference); },
                ignored);
}

void log_undelivered(const std::string& what, const std::string& reason) {
  VLD_LOG(LT_ERROR, what << " could not be delivered: " << reason);
}

void NotifyErrorOverlay(lua_State* L, const char* message) {
  lua_getglobal(L, "NotifyErrorOverlay");
  if (lua_isfunction(L, -1)) {
    if (message) lua_pushstring(L, message);
    if (lua_pcall(L, message ? 1 : 0, 0, 0) != 0) lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (!overlay_warning_printed) {
    std::fputs("Warning: Failed to find the NotifyErrorOverlay function in the Lua environment; "
               "no in-game notifications will be displayed for caught errors\n", stdout);
    overlay_warning_printed = true;
  }
}

}  // namespace vldhook

namespace mox::lua_functions {

namespace {

// The whole source text, handed to the VM's reader in one piece.
struct SourceText {
  const char* text;
  size_t length;
};

const char* read_source_once(lua_State*, void* data, size_t* size) {
  SourceText* source = static_cast<SourceText*>(data);
  *size = source->length;
  const char* text = source->length ? source->text : nullptr;
  source->length = 0;
  return text;
}

// Leaves the function on success (1 result), or nil and the message (2 results).
// luaL_loadfilex for a file a mod names: a named pipe or a device would block the game thread in
// its open or read, so anything there that is not a regular file fails as Lua's own open
// failures do ("cannot open <name>: not a regular file"). Missing files and the rest keep
// Lua's own words.
int load_mod_file(lua_State* L, const std::string& name, const char* mode) {
  vldhook::Util::FileDescriptor file;
  struct stat info;
  if (vldhook::Util::OpenRegularFile(name, file, info) == vldhook::Util::kNotRegularFile) {
    lua_pushfstring(L, "cannot open %s: not a regular file", name.c_str());
    return LUA_ERRFILE;
  }
  return luaL_loadfilex(L, name.c_str(), mode);
}

int compiled_or_nil(lua_State* L, int status) {
  if (status == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

// Pushes debug.traceback of this state.
void push_traceback(lua_State* L) {
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_remove(L, -2);
}

}  // namespace

void perform_lua_pcall(lua_State* L, int nargs, int nresults) {
  lua_getglobal(L, "debug");
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_call(L, nargs, nresults);
    return;
  }
  lua_getfield(L, -1, "traceback");
  lua_remove(L, -2);
  int handler = lua_gettop(L) - nargs - 1;
  lua_insert(L, handler);
  if (lua_pcall(L, nargs, nresults, handler) != 0) {
    vldhook::log_error_on_top(L);
    vldhook::NotifyErrorOverlay(L, lua_tostring(L, -1));
    lua_pop(L, 1);
    lua_remove(L, handler);
    vldhook::settle_failed_call(L, 0, nresults);
    return;
  }
  lua_remove(L, handler);
}

int luaF_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  int n = lua_gettop(L) - 1;
  push_traceback(L);
  int handler = lua_gettop(L) - n - 1;
  lua_insert(L, handler);
  int status = lua_pcall(L, n, LUA_MULTRET, handler);
  if (status == LUA_ERRRUN) {
    vldhook::log_error_on_top(L);
    lua_pop(L, 1);
    return 0;
  }
  lua_remove(L, handler);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int luaF_dofile(lua_State* L) {
  const std::string name = vldhook::check_path_arg(L, 1);
  if (load_mod_file(L, name, nullptr) != 0) {
    vldhook::log_error_on_top(L);
    return 0;
  }
  push_traceback(L);
  lua_insert(L, 2);
  if (lua_pcall(L, 0, 0, 2) == LUA_ERRRUN) {
    vldhook::log_error_on_top(L);
    lua_pop(L, 1);
  }
  lua_remove(L, 2);
  return 0;
}

int luaF_mox_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
  lua_pushboolean(L, status == 0);
  lua_insert(L, 1);
  return lua_gettop(L);
}

int luaF_mox_xpcall(lua_State* L) {
  luaL_checkany(L, 1);
  // Without a handler the call below would be made with -1 arguments.
  luaL_checkany(L, 2);
  lua_pushvalue(L, 2);
  lua_remove(L, 2);
  lua_insert(L, 1);
  int status = lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 1);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

int luaF_forcepcalls(lua_State* L) {
  if (lua_gettop(L) < 1) {
    VLD_LOG(LT_WARN, "mox.forcepcalls(): Called with no arguments, ignoring request");
    return 0;
  }
  mox::platform::lua::SetForcePCalls(lua_toboolean(L, 1) != 0);
  return 0;
}

int luaF_ispcallforced(lua_State* L) {
  lua_pushboolean(L, mox::platform::lua::GetForcePCalls());
  return 1;
}

int luaF_vm_load(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING && lua_type(L, 1) != LUA_TNUMBER)
    return luaL_error(L, "passing functions to mox.vm.load is not yet supported");
  SourceText source{nullptr, 0};
  source.text = lua_tolstring(L, 1, &source.length);
  const char* chunkname =
      lua_isnoneornil(L, 2) ? source.text : luaL_optlstring(L, 2, nullptr, nullptr);
  // Bound weakly: a game whose Lua does not export it leaves the address null.
  if (lua_loadx == nullptr)
    return luaL_error(L, "mox.vm.load: this game's Lua does not export lua_loadx");
  return compiled_or_nil(L, lua_loadx(L, read_source_once, &source, chunkname, "t"));
}

int luaF_vm_loadfile(lua_State* L) {
  const std::string name = vldhook::check_path_arg(L, 1);
  return compiled_or_nil(L, load_mod_file(L, name, "t"));
}

int luaF_vm_dofile(lua_State* L) {
  const std::string name = vldhook::check_path_arg(L, 1);
  const int base = lua_gettop(L);
  if (load_mod_file(L, name, "t") != 0) return lua_error(L);
  // Through the loader's lua_call, so the chunk runs under the lua_call detour.
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - base;
}

}  // namespace mox::lua_functions
