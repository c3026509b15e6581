// Calls from start-up, the detours and the per-frame update into areas of the loader that are
// not built yet. Each does nothing until its area lands; then the call moves to that area.
#pragma once

#include "lua_api.h"

namespace mox::pending {

void asset_add_lua_members(lua_State* L);  // mox.db_create_entry
void install_png_parser();               // registration of the PNG image parser
void init_asset_hook();                  // the asset-opening detours
void init_png_parser();                  // host functions of the PNG parser
const char* tweak_vld_xml(const char* text);    // the XML tweaker
void free_tweaked_vld_xml(const char* text);    // releases what the tweaker made

}  // namespace mox::pending
