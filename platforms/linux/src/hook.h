// The loader's footholds in the game: mox_init_hooks resolves the engine functions and installs
// the detours (on the engine's Lua state constructor, its per-frame update, its XML parser, the
// loader's own lua_call and lua_close, and the host's lua_close; the asset detours of assets.h);
// install_detour is the one way a detour that takes itself out around its calls is installed.
#pragma once

namespace subhook {
class Hook;
}

namespace mox {

// Resolves the host functions and installs every detour; ends the process if one is missing.
void mox_init_hooks();

// Installs a detour that takes itself out around its calls to the target. The thread-safe mode
// comes first: taking the detour out is then a per-thread mark, no code write. A target whose
// first instructions cannot be moved gets the classic jump, written and restored around every
// call, and the log says so in one line naming `name` and why. False (GetError() says why) if
// neither mode could be installed.
bool install_detour(subhook::Hook& hook, void* target, void* detour, const char* name);

}  // namespace mox
