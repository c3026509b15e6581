// Utils of "base/native/Utils_001": asset names and "@" hash literals in one canonical form.
#pragma once

#include "wren.h"

namespace vldhook::tweaker::wren_utils {

// Utils.normalise_hash(_), or null.
WrenForeignMethodFn bind_wren_utils_method(const char* module, const char* className,
                                           bool isStatic, const char* signature);

}  // namespace vldhook::tweaker::wren_utils
