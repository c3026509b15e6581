// Miscellaneous functions of the mox table: XML text to nested tables, and the identity of a
// table or userdata read from the host VM's value slots.
#pragma once

#include "obrix/lua_api.h"

namespace mox::lua_functions {

// mox.parsexml(text): the element table of the document's root element, or false.
int luaF_parsexml(lua_State* L);
// mox.structid(value): a short string identifying a table, userdata or other reference value.
int luaF_structid(lua_State* L);

}  // namespace mox::lua_functions
