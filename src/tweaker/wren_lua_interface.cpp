// The Wren-Lua bridge (being written).
#include "tweaker/wren_lua_interface.h"

namespace vldhook::tweaker::lua_io {

WrenForeignMethodFn bind_wren_lua_method(const char*, const char*, bool, const char*) {
  return nullptr;
}
void register_lua_functions(lua_State*) {}
std::string find_wren_caller(WrenVM*) { return ""; }

}  // namespace vldhook::tweaker::lua_io
