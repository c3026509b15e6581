// The Lua API entry points the loader exports: each forwards to the host function of the
// same name, found in the host's symbol table on first use. Plugins bind to these by name.
#include <cstdio>
#include <cstdlib>

#include "elf_utils.h"
#include "log.h"
#include "obrix/lua_api.h"
#include "util/logging.h"

#define MOX_EXPORT __attribute__((visibility("default")))

namespace {

// The address of the host's Lua function `name`; a missing one cannot be survived.
void* resolve_host_lua(const char* name) {
  void* address = mox::elf_utils::find_sym(name);
  if (!address) {
    vldhook::Logging::StopRule rule;
    rule.echo = stderr;  // also where the start-up's other failures go
    vldhook::Logging::fatal_stop(
        __FILE__, __LINE__,
        std::string("host Lua function ") + name + " not found, cannot continue", rule);
  }
  return address;
}

}  // namespace

// Function-local statics give the thread-safe one-time lookup per entry point.
#define MOX_DEFINE_LUA_API(ret, name, params, args)                                   \
  extern "C" MOX_EXPORT ret name params {                                             \
    static auto const realCall = reinterpret_cast<ret(*) params>(resolve_host_lua(#name)); \
    return realCall args;                                                             \
  }
MOX_LUA_API(MOX_DEFINE_LUA_API)
#undef MOX_DEFINE_LUA_API

// The variadic two hand their arguments to the host's own formatting.
extern "C" MOX_EXPORT const char* lua_pushfstring(lua_State* L, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* result = lua_pushvfstring(L, fmt, ap);
  va_end(ap);
  return result;
}

extern "C" MOX_EXPORT int luaL_error(lua_State* L, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  luaL_where(L, 1);
  lua_pushvfstring(L, fmt, ap);
  va_end(ap);
  lua_concat(L, 2);
  return lua_error(L);
}
