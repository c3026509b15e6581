// Asynchronous file IO for mods (mox.async_io), and the small worker pool under it: any work
// can be run off the game thread, and any completion can be run back on it.
#pragma once

#include <cstdint>
#include <functional>

#include "obrix/lua_api.h"

namespace vldhook {

// Payload of the IO-completion queue: work to run on the game thread for the Lua state that
// asked for it.
struct IOCompletion {
  lua_State* state = nullptr;
  uint64_t generation = 0;  // of the state, when it asked
  std::function<void()> completion;
};

// One job for the pool; it owns whatever it captured.
struct IOTask {
  std::function<void()> work;
};

// Queues work for the pool, starting a worker when none runs or the backlog grows (at most
// four). May throw when no worker exists and none can be started; the task is then dropped.
void dispatch_task(IOTask task);
void dispatch_task(std::function<void()> work);

// Runs `completion` on the game thread during a later drain of the event queues, unless the
// state is gone by then. Callable from any thread.
void invoke_on_update(lua_State* L, uint64_t generation, std::function<void()> completion);

// Stores the table of mox.async_io (read, write) as field async_io of the table on top of the
// stack.
void load_lua_async_io(lua_State* L);

}  // namespace vldhook
