// A game's launch line read the way the shell that starts the game reads it: which LD_PRELOAD it
// sets and what the dynamic linker then preloads.
#pragma once

#include <string>
#include <vector>

namespace moxtool {

struct LaunchLine {
  // Why the line was not evaluated (a fix for the player), or "" when it was.
  std::string problem;
  bool sets = false;     // an LD_PRELOAD assignment starts a command of the line
  bool appends = false;  // the value keeps what LD_PRELOAD held before
  // The value split at colons only (what the player meant as paths, blanks and all), and split
  // as the dynamic linker splits it, at colons and blanks; both without the value kept.
  std::vector<std::string> paths, entries;
};

// Reads `line` (launch options as typed) as the shell runs it in `folder`; "%command%" and what
// follows is the game's own command line and is not read. Only the LD_PRELOAD assignment is
// evaluated, by /bin/sh with an earlier value standing in for the one Steam sets; a value that
// would run a command is refused, not evaluated.
LaunchLine read_launch_line(const std::string& line, const std::string& folder);

}  // namespace moxtool
