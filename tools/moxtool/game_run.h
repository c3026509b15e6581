// A game folder run once with the loader preloaded: the folder's vorlund_release, or the
// stand-in game that ships with the tool, in a temporary folder of links to the game folder,
// with the game's start (which starts the Wren side), the folder's own engine script and paced
// frames. moxtool test reads what went wrong from it; moxtool mods check, what the framework
// says about the mods.
#pragma once

#include <string>

#include "process.h"

namespace moxtool {

struct GameRunSettings {
  long frames = 5;       // frames the game runs
  long seconds = 0;      // when not 0, the run ends after this long instead
  long timeout = 120;    // seconds before the game is stopped
  std::string library;   // the loader to preload; "" for the one that ships with the tool
};

struct GameRun {
  std::string executable;  // the game that ran
  ChildResult result;      // its exit and output (the loader's log lines are on standard output)
};

// Runs the game folder `game` (an absolute path) as described above. Throws Failure when
// there is no game to run, the loader is missing, or the run's folder cannot be made.
GameRun run_game_folder(const std::string& game, const GameRunSettings& settings);

// How the run ended: "status N", "signal N (NAME)", or "stopped after N seconds" when it
// ran past `timeout` seconds.
std::string exit_text(const ChildResult& run, long timeout);

}  // namespace moxtool
