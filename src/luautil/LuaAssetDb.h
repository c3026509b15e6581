// mox.asset_db: mods read assets straight out of the engine's bundles by name and extension.
#pragma once

#include "obrix/lua_api.h"

namespace vldhook {

// Adds the table asset_db (read_file, has_file) to the table on top of the stack.
void load_lua_asset_db(lua_State* L);

}  // namespace vldhook
