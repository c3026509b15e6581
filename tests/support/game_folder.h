// Fixtures for end-to-end tests: a temporary game folder, and a run of the stand-in host in it
// with the loader preloaded, capturing its output and exit status.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scratch.h"

namespace moxtest {

// A fresh game folder under the system's temporary directory, removed again at destruction
// (kept when MOX_KEEP_TEST_DIRS is set, for looking at a failure). It starts with an empty
// bundle database (assets/bundle_db.blb and assets/all_h.bundle); see asset_fixture.h.
class GameFolder {
 public:
  GameFolder();
  ~GameFolder();
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;

  const std::string& path() const { return folder_.path(); }
  std::string at(const std::string& relative) const { return folder_.at(relative); }
  // Writes a file, creating its directories.
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // Writes engine/main.lua with the check helpers available as the global table `T`.
  void write_main(const std::string& lua) const;

 private:
  ScratchFolder folder_;
};

struct RunOptions {
  bool preload = true;
  int frames = -1;                          // -1: the host's default
  std::string executable;                   // empty: the stand-in host
  std::map<std::string, std::string> env;   // extra environment
  std::vector<std::string> args;            // extra arguments
  std::string also_preload;                 // a shared object preloaded after the loader
};

struct RunResult {
  int status = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;     // terminating signal, 0 if none
  std::string out, err;
};

// Runs the host in `folder` and waits for it (killed after two minutes).
RunResult run_host(const GameFolder& folder, const RunOptions& options = {});

// What run_script does around a test's engine script. Each test names what differs from the
// usual run: a base mod of its own, or an ending that the script reaches by itself.
enum class BaseLua {
  Empty,      // writes an empty mods/base/base.lua (the usual)
  IfMissing,  // writes the empty one only when the test has not written its own
  Untouched,  // writes none: the test wants the folder as it made it
};
enum class Ending {
  DoneAndQuit,  // appends T.finish(): T.done() and Engine.quit(0) (the usual)
  DoneOnly,     // appends T.done() only: the host runs on until its frames are over
  None,         // appends nothing: the script marks its end and quits by itself
};
struct ScriptOptions {
  BaseLua base = BaseLua::Empty;
  Ending ending = Ending::DoneAndQuit;
  RunOptions run;  // frames, environment, arguments, ...
};

// Writes `lua` as the engine script (see GameFolder::write_main) with the base mod and ending
// that `options` ask for, then runs the host in `folder`.
RunResult run_script(const GameFolder& folder, const std::string& lua,
                     const ScriptOptions& options = {});

// Lines of `text` (without their line ends).
std::vector<std::string> lines_of(const std::string& text);

// One line of the loader's log as standard output shows it. A message that itself holds line
// ends continues on the following lines, which belong to it.
struct LogLine {
  std::string type;      // "Log", "Lua", "WARNING", "FATAL ERROR", "Message" or "" (plain)
  std::string position;  // the source position between the parentheses, or ""
  std::string message;
};
// With `from_file`, `text` is the log file, where each error line is followed by one empty line.
std::vector<LogLine> log_lines(const std::string& text, bool from_file = false);
// The messages of the lines of one type, in order.
std::vector<std::string> messages_of(const std::string& text, const std::string& type,
                                     bool from_file = false);

// Lua for scripts that wait on background work: `sleep_ms(ms)`, `frame` (the last frame the
// engine has run) and `wait_for(cond, finish)`, which runs frames `pause_ms` apart until cond()
// holds, then calls finish() and ends the run (T.finish()).
std::string wait_for_prelude(int pause_ms);

// The log file name the loader uses today, relative to the game folder.
std::string todays_log_name();

// Lua that binds every function of the probe library as a global of the same name.
std::string probe_bindings();

// Paths of the build.
std::string loader_so();
std::string probe_so();
// host_exe() and luajit_mode(): scratch.h.

}  // namespace moxtest

// Fails the current test for every Lua-side check that failed, by its name, and when the
// script did not reach T.done().
#define EXPECT_LUA_CHECKS(result) ::moxtest::expect_lua_checks((result), __FILE__, __LINE__)

namespace moxtest {
void expect_lua_checks(const RunResult& result, const char* file, int line);
}
