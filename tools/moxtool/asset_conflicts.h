// Two mods replacing one asset, as the example framework reports it while the game starts:
// Lua mods' files (mod.replace_asset), Wren mods' hooks (Assets.hook), and a hook against a
// Lua mod's file. Read back from the warning lines of a run's log.
#pragma once

#include <string>
#include <vector>

#include "log_reader.h"

namespace moxtool {

struct AssetConflict {
  std::vector<std::string> mods;  // the mods concerned, as the framework names them
  std::string asset;              // "<ext> <name>", as the framework shows it
  std::string winner;             // the mod whose file or hook the game gets
  std::string message;            // the framework's line without its tags
};

// The conflicts the framework reported in `entries`, each once (every Lua state of the game
// loads the mods again and reports its own), in the order first reported.
std::vector<AssetConflict> asset_conflicts(const std::vector<LogEntry>& entries);

}  // namespace moxtool
