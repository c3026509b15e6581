// Calls from start-up, the detours and the per-frame update into areas of the loader that are
// not built yet. Each does nothing until its area lands; then the call moves to that area.
#pragma once

#include <cstdint>
#include <string>

#include "obrix/lua_api.h"
#include "util/idstring_hash.h"

class MOXAbstractDataStore;

namespace mox::pending {

// The Wren asset hooks: whether one supplies (store, start, length, name) for `asset`; the
// fallback pass runs after the engine's own lookup found nothing.
bool hook_asset_load(const idfile& asset, MOXAbstractDataStore*& store, int64_t& start,
                     int64_t& length, std::string& name, bool fallback);
const char* tweak_vld_xml(const char* text);    // the XML tweaker
void free_tweaked_vld_xml(const char* text);    // releases what the tweaker made

}  // namespace mox::pending
