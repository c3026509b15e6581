// Bodies of the calls into areas that are not built yet (see pending.h).
#include "pending.h"

namespace mox::pending {

void asset_add_lua_members(lua_State*) {}
void install_png_parser() {}
void init_asset_hook() {}
void init_png_parser() {}
const char* tweak_vld_xml(const char* text) { return text; }
void free_tweaked_vld_xml(const char*) {}

}  // namespace mox::pending
