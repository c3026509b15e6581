// The extra Lua states that scripts open with Engine.new_state, each behind its own
// dsl::LuaInterface and known by a small integer id.
#pragma once

#include <map>
#include <memory>

#include "lua_interface.h"

namespace engine {

class StateTable {
 public:
  // Makes a new interface and its state through newstate; returns the new id, or 0 if the VM
  // refused the state.
  int open();

  // The state with `id`, or null when there is none.
  lua_State* find(int id) const;

  // Closes the state with `id` with the engine's own lua_close; false when there is none.
  bool close(int id);

  // Takes the state with `id` out of the table without closing it (null when there is none):
  // the caller closes it.
  lua_State* release(int id);

 private:
  std::map<int, std::unique_ptr<dsl::LuaInterface>> interfaces_;
  int next_id_ = 1;
};

}  // namespace engine
