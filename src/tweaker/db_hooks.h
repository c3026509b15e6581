// Wren asset hooks: Wren code of the module "base/native/DB_001" takes over the loading of
// engine assets (a plain file, another asset of the bundles, or a Wren loader object), and
// reads assets out of the bundles.
#pragma once

#include <cstdint>
#include <string>

#include "util/idstring_hash.h"
#include "wren.h"

class MOXAbstractDataStore;

namespace vldhook::tweaker::dbhook {

// The allocators and finalisers of DBAssetHook and DBForeignFile; both null for any other class.
WrenForeignClassMethods get_db_class_def(const char* module, const char* className);
// The foreign method of DBManager, DBAssetHook or DBForeignFile with this signature, or null.
WrenForeignMethodFn bind_db_method(const char* module, const char* className, bool isStatic,
                                   const char* signature);

// Whether a hook serves `target`: then `store` receives a new store owned by the caller, and
// the asset lies at `position` for `length` bytes. `name` is left untouched. `fallback` is
// true for the pass made after the engine's own lookup found nothing.
bool hook_asset_load(const mox::idfile& target, MOXAbstractDataStore*& store, int64_t& position,
                     int64_t& length, std::string& name, bool fallback);

}  // namespace vldhook::tweaker::dbhook
