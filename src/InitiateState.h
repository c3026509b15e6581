// Bootstrap of every engine Lua state (the mod API tables and the entry script), the
// per-frame work, and the list of live states.
#pragma once

#include <cstdint>
#include <vector>

#include "obrix/lua_api.h"

namespace vldhook {

void add_active_state(lua_State* L);
// Removes every entry equal to L.
void remove_active_state(lua_State* L);
// Whether `state` is a live Lua state: background results for a gone state are dropped.
bool check_active_state(void* state);
// Which activation of the live state `L` this is (a number no other activation has had), or
// 0 when `L` is not live. A state made where a closed one was gets a new number.
uint64_t state_generation(lua_State* L);
// Whether `state` is live and still the activation `generation` named: a background result
// asked for by a state since closed never reaches a new state at the same address.
bool check_active_state(void* state, uint64_t generation);
// The live states, in the order they became active.
const std::vector<lua_State*>& GetActiveStates();
// Whether the caller runs on the game thread: the one that sets up the engine's Lua states and
// runs the per-frame update. False everywhere until the first of those has begun.
bool on_game_thread();
// The engine state that `L` belongs to: `L` itself, or for a coroutine the state it was
// created in. A background result goes to it, which stays for as long as the state does,
// whatever becomes of the coroutine that asked.
lua_State* owning_state(lua_State* L);

}  // namespace vldhook

namespace mox::lua_functions {

// Registers the state, installs the mod API, lets plugins add theirs, runs mods/base/base.lua.
void initiate_lua(lua_State* L);
// Per-frame work on the game thread, before the engine's own update.
void update(lua_State* L);
// Called before a state is closed through the loader's lua_close.
void close(lua_State* L);

}  // namespace mox::lua_functions
