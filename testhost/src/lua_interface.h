// The engine's owner of one Lua state: the loader's newstate detour bootstraps every state made here.
// The state pointer is the object's first word; the loader reads it there after newstate returns.
#pragma once

#include <lua.hpp>

namespace dsl {

class LuaInterface {
 public:
  // How the engine would like the state's memory served. This VM build (32-bit object
  // references) only accepts its own allocator, so every choice ends up there.
  enum Allocation : int { kDefaultAllocation = 0, kEngineHeap = 1 };

  LuaInterface() = default;
  LuaInterface(const LuaInterface&) = delete;
  LuaInterface& operator=(const LuaInterface&) = delete;
  ~LuaInterface();

  // Creates this interface's state (standard libraries if `open_libraries`, the JIT compiler
  // on if `jit`, and always the Engine table) and returns it; null if the VM refused.
  __attribute__((noinline)) lua_State* newstate(bool open_libraries, bool jit,
                                                Allocation allocation);

  // The state made by newstate, or null before it.
  lua_State* state() const { return state_; }

  // Gives the state up without closing it: whoever takes it closes it.
  lua_State* release() {
    lua_State* state = state_;
    state_ = nullptr;
    return state;
  }

 private:
  lua_State* state_ = nullptr;
};

}  // namespace dsl
