// The seam between the portable code (src/) and the platform layer (platforms/<os>/src/): the
// little the portable code takes from the platform, declared here and defined by the platform.
// Everything else the platform offers stays behind its own headers, so a change there cannot
// reach a portable unit unnoticed. Which thread may touch what: docs/internals.md.
#pragma once

#include <cstdint>

namespace mox::platform {

// The engine's loading tracker: the name and extension idstrings of the asset it loads now,
// which the XML tweaker reads to know which file a parse is. Null when the game lacks either
// symbol. The platform points them at the game's variables at start-up; tools and tests that
// run the tweaker without the game point them at their own.
extern const uint64_t* last_loaded_name;
extern const uint64_t* last_loaded_ext;

namespace lua {
// Whether every lua_call through the loader is made a protected call with a traceback
// (mox.forcepcalls). A plain flag: set and read only where Lua runs, on the game thread.
bool GetForcePCalls();
void SetForcePCalls(bool force);
}  // namespace lua

}  // namespace mox::platform
