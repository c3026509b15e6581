// Custom asset entries: loose files that mods register under an asset's (name, ext), and the
// detours on the engine's asset opening and existence query that serve them (recoded to the
// 64-bit layout first when registered as scriptdata or font).
#pragma once

#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <string>

#include "obrix/lua_api.h"
#include "util/idstring_hash.h"

namespace mox {

// One registered file.
struct asset_t {
  enum asset_type : int { plain = 0, scriptdata = 1, font = 2 };
  std::string path;
  asset_type type = plain;
};

// The registered files of the process, shared by every Lua state and every engine thread;
// each lookup, insertion and removal holds the lock.
class CustomAssets {
 public:
  // Registers `asset` under `key`, replacing an earlier entry.
  void set(const idfile& key, asset_t asset);
  // Removes the entry of `key`, if there is one.
  void remove(const idfile& key);
  // A copy of the entry of `key`, or nothing.
  std::optional<asset_t> find(const idfile& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<idfile, asset_t> entries_;
};

// The process-wide table.
CustomAssets& custom_assets();

// Resolves the engine's asset functions and installs the seven asset detours, in order. A
// detour whose engine functions are missing is left out with a warning.
void init_asset_hook();

// Sets mox.db_create_entry in `L`; the global table mox must exist.
void asset_add_lua_members(lua_State* L);

// Fills the archive memory at `archive` from the registered file `path` of `type`; `db` is the
// engine's dsl::DB. Logs at the fatal level and throws std::runtime_error when the file is
// missing or unreadable.
void open_custom_asset(void* archive, void* db, const std::string& path, asset_t::asset_type type);

// The asset's bytes as the engine must receive them: unchanged for a plain file, otherwise
// parsed and written again in the 64-bit layout. Throws what the format readers throw.
std::string recode_asset(const std::string& bytes, asset_t::asset_type type);

}  // namespace mox
