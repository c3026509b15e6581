// Access to the Wren source of the core library.
#pragma once

namespace wren {
// Returns the NUL-terminated source compiled into every VM's core module.
const char* coreModuleSource();
}  // namespace wren
