// Bodies of the calls into areas that are not built yet (see pending.h).
#include "pending.h"

namespace mox::pending {

bool hook_asset_load(const idfile&, MOXAbstractDataStore*&, int64_t&, int64_t&, std::string&,
                     bool) {
  return false;
}
const char* tweak_vld_xml(const char* text) { return text; }
void free_tweaked_vld_xml(const char*) {}

}  // namespace mox::pending
