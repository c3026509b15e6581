// The host engine's types that the detours take and pass on, declared as the engine does so
// that the loader's own definitions carry the engine's mangled names. Only layouts the loader
// relies on are given; everything is hidden so nothing here interposes on the host.
#pragma once

#include "obrix/lua_api.h"

namespace dsl {

class __attribute__((visibility("hidden"))) LuaInterface {
 public:
  enum Allocation : int {};
  // Forwards to the host's own constructor of the interface's Lua state.
  void* newstate(bool b1, bool b2, Allocation allocation);

  // The host stores the new state here; null when none was created.
  lua_State* state;
};

class Node;

}  // namespace dsl
