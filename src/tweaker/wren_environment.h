// Environment of "base/native/Environment_001": the mod folder of the calling Wren code.
#pragma once

#include "wren.h"

namespace vldhook::tweaker::wren_env {

// Environment.mod_directory and mod_directory_at_depth(_), or null.
WrenForeignMethodFn bind_wren_env_method(const char* module, const char* className,
                                         bool isStatic, const char* signature);

}  // namespace vldhook::tweaker::wren_env
