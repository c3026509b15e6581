// The detours' calls into the Wren tweaker and the Wren asset hooks (see pending.h).
#include "pending.h"

#include "tweaker/db_hooks.h"
#include "tweaker/xmltweaker.h"

namespace mox::pending {

bool hook_asset_load(const idfile& asset, MOXAbstractDataStore*& store, int64_t& start,
                     int64_t& length, std::string& name, bool fallback) {
  return vldhook::tweaker::dbhook::hook_asset_load(asset, store, start, length, name, fallback);
}
const char* tweak_vld_xml(const char* text) { return vldhook::tweaker::tweak_vld_xml(text); }
void free_tweaked_vld_xml(const char* text) { vldhook::tweaker::free_tweaked_vld_xml(text); }

}  // namespace mox::pending
