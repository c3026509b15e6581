// The bridge from Lua to Wren: Wren mods publish objects with LuaInterface.register_object, and
// Lua calls their methods with mox.wren_io.invoke(mod, object, options, method, ...).
#pragma once

#include <string>

#include "obrix/lua_api.h"
#include "wren.h"

namespace vldhook::tweaker::lua_io {

// LuaInterface.register_object(_,_) of "base/native/LuaInterface_001", or null.
WrenForeignMethodFn bind_wren_lua_method(const char* module, const char* className,
                                         bool isStatic, const char* signature);
// Adds the table wren_io (with invoke) to the table just below the top of the stack.
void register_lua_functions(lua_State* L);
// The mod name of the Wren code that called the running foreign method.
std::string find_wren_caller(WrenVM* vm);

}  // namespace vldhook::tweaker::lua_io
