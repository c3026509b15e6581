// Wren asset hooks (being written).
#include "tweaker/db_hooks.h"

namespace vldhook::tweaker::dbhook {

WrenForeignClassMethods get_db_class_def(const char*, const char*) { return {nullptr, nullptr}; }
WrenForeignMethodFn bind_db_method(const char*, const char*, bool, const char*) { return nullptr; }
bool hook_asset_load(const mox::idfile&, MOXAbstractDataStore*& store, int64_t& position,
                     int64_t& length, std::string&, bool) {
  store = nullptr;
  position = 0;
  length = 0;
  return false;
}

}  // namespace vldhook::tweaker::dbhook
