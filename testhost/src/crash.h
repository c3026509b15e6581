// Deliberate failures of the engine process, for exercising the loader's crash handling.
#pragma once

#include <string>

namespace engine {

// Ends the process the way `kind` names: "segv", "abort", "throw" or "segv_thread". Returns
// false, doing nothing, for any other kind.
bool crash(const std::string& kind);

}  // namespace engine
