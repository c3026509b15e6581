// The mods of a game folder as the example framework sees them: which folders are mods, which
// are switched off in mods/disabled.txt, whose dependencies are met, and the order they load in.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "mod_manifest.h"

namespace moxtool::mods {

// How one depends entry of a mod stands.
enum class Need {
  kMet,        // installed, enabled, loads, and its version fits
  kMissing,    // no such mod installed
  kDisabled,   // installed but switched off
  kNoVersion,  // constraints asked for, and the mod gives no version
  kTooOld,     // its version is below what is asked for
  kTooNew,     // its version is above what is asked for
  kNotLoaded,  // installed and enabled, but it does not load itself
  kCircle,     // it and this mod depend on each other, directly or not
};

struct Dependency {
  Requirement requirement;
  Need need = Need::kMet;
  std::string found;  // the installed mod's version, empty when none
};

// One mod: what its mod.txt says and how it stands.
struct Mod {
  Manifest manifest;
  std::string unreadable;  // why mod.txt cannot be read; empty when it was read
  bool enabled = true;
  bool loads = false;
  int order = 0;  // its place in the load order, from 1; 0 when it does not load
  std::vector<Dependency> dependencies;
  std::vector<std::string> conflicting;  // installed, enabled mods its conflicts entries match
};

struct ModSet {
  std::vector<Mod> mods;           // by id, in byte order
  std::vector<std::string> order;  // the ids that load, in load order
  // Circles of depends entries, each as the ids along it, the first repeated at the end.
  std::vector<std::vector<std::string>> circles;
  // Mods whose after entries form a circle: they load, but that order cannot be kept.
  std::vector<std::string> after_circle;
  std::vector<std::string> disabled_unknown;  // ids of disabled.txt that are not installed

  const Mod* find(const std::string& id) const;
};

// Folders of mods/ that are never mods: the framework itself, its logs and its settings.
bool is_reserved_folder(const std::string& name);

// The ids that mods/disabled.txt lists (a missing file lists none; '#' lines and blank lines
// skipped, each line trimmed). Throws Failure when it is there but cannot be read.
std::set<std::string> read_disabled(const std::string& mods_dir);

// Every mod below `mods_dir` (GAMEDIR/mods; a missing folder has none), resolved.
ModSet scan_mods(const std::string& mods_dir);

}  // namespace moxtool::mods
