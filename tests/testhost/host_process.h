// Fixtures for running the stand-in host as a player would: a run of the executable in a bare
// folder, and the output of the binary tools that examine the executable.
#pragma once

#include <string>
#include <vector>

#include "scratch.h"

namespace testhost {

// The host runs without the loader in a bare folder: no mods, no bundle database.
using GameFolder = moxtest::ScratchFolder;

// How a run of the host ended and what it printed.
struct HostRun {
  int exit_status = -1;  // exit status, or -1 when a signal ended the process
  int signal = 0;        // the signal that ended the process, or 0
  std::string out;
  std::string err;
};

// Runs the host with `arguments` in `folder`, without any preloaded library and without core
// dumps, and waits for it to end.
HostRun run_host(const GameFolder& folder, const std::vector<std::string>& arguments = {});

// Standard output of the shell command `command`; the test fails if it does not exit with 0.
std::string command_output(const std::string& command);

using moxtest::host_exe;
using moxtest::luajit_mode;

}  // namespace testhost
