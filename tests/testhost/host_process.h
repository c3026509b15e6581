// Fixtures for running the stand-in host as a player would: a temporary game folder, a run of
// the executable in it, and the output of the binary tools that examine the executable.
#pragma once

#include <string>
#include <vector>

namespace testhost {

// A game folder in the temporary directory, removed with everything in it on destruction.
class GameFolder {
 public:
  GameFolder();
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
  ~GameFolder();

  // The folder's absolute path.
  const std::string& path() const { return path_; }

  // Writes `contents` to `relative` inside the folder, creating its directories.
  void write(const std::string& relative, const std::string& contents) const;

 private:
  std::string path_;
};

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

// The host executable's path.
std::string host_exe();

// The LuaJIT mode the host was built with, as its build recorded it.
std::string luajit_mode();

}  // namespace testhost
