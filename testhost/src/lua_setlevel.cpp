// lua_setlevel of the Lua 5.1 API: the VM declares it but leaves it undefined, and the loader
// binds every API name in the executable, so the engine supplies it.
#include <lua.hpp>

// Lua 5.1 only copies its C-call depth from `from` to `to` here. This VM keeps no per-thread
// C-call depth, so there is nothing to carry over and the call has no effect.
extern "C" void lua_setlevel(lua_State* from, lua_State* to) {
  static_cast<void>(from);
  static_cast<void>(to);
}
