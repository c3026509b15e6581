// The global table SystemFS of every engine Lua state: existence checks and deletion of files
// and directory trees, called with method syntax.
#pragma once

#include "obrix/lua_api.h"

namespace mox::compat {

// Adds SystemFS.exists and SystemFS.delete_file to the state's global SystemFS table (created
// if absent); the stack is left as it was.
void add_members(lua_State* L);

}  // namespace mox::compat
