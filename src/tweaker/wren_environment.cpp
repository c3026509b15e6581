// Environment (being written).
#include "tweaker/wren_environment.h"

namespace vldhook::tweaker::wren_env {

WrenForeignMethodFn bind_wren_env_method(const char*, const char*, bool, const char*) {
  return nullptr;
}

}  // namespace vldhook::tweaker::wren_env
