// Utils (being written).
#include "tweaker/wren_obrx_utils.h"

namespace vldhook::tweaker::wren_utils {

WrenForeignMethodFn bind_wren_utils_method(const char*, const char*, bool, const char*) {
  return nullptr;
}

}  // namespace vldhook::tweaker::wren_utils
