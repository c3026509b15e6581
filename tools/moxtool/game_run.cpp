// The game folder's run: the mirror folder the game runs in, its engine script, and the game
// started there with the loader preloaded.
#include "game_run.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tool.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;

// The run's engine script: what the game does as it starts (it parses its XML files, which
// starts the loader's Wren side), then the folder's own engine script under its own name, then
// frames at the game's pace of 60 a second, so that HTTP replies, file reads and digests arrive
// as they would in the game; with `seconds`, the run ends after that long.
std::string engine_script(const std::string& folder_script, long seconds) {
  return "-- moxtool test: the game's start, then the folder's engine script, then paced frames.\n"
         "local ffi = require('ffi')\n"
         "ffi.cdef[[\n"
         "typedef struct { long sec; long nsec; } moxtool_timespec;\n"
         "int clock_gettime(int clock, moxtool_timespec* now);\n"
         "int usleep(unsigned int microseconds);\n"
         "]]\n"
         "local function now()\n"
         "  local t = ffi.new('moxtool_timespec')\n"
         "  ffi.C.clock_gettime(1, t)\n"
         "  return tonumber(t.sec) + tonumber(t.nsec) * 1e-9\n"
         "end\n"
         "Engine.parse_xml('moxtool/start', 'xml', '<moxtool/>')\n"
         "local path = " + (folder_script.empty() ? std::string("nil") : lua_string(folder_script)) + "\n"
         "if path then\n"
         "  local file = assert(io.open(path, 'rb'))\n"
         "  local text = file:read('*a')\n"
         "  file:close()\n"
         "  assert(loadstring(text, '@engine/main.lua'))()\n"
         "end\n"
         "local update, started, seconds = engine_update, now(), " + std::to_string(seconds) + "\n"
         "function engine_update(frame)\n"
         "  if update then update(frame) end\n"
         "  local left = started + frame / 60 - now()\n"
         "  if left > 0 then ffi.C.usleep(left * 1e6) end\n"
         "  if seconds > 0 and now() - started >= seconds then Engine.quit(0) end\n"
         "end\n";
}

// Makes `run` the folder the game runs in: every entry of `game` by a symbolic link (so the
// mods, their logs and the assets are the folder's own), and an engine/ folder whose main.lua
// is the run's engine script, beside links to the rest of the folder's engine/.
void mirror(const std::string& game, const std::string& run, long seconds) {
  // A link at `to` to `from`; a failure names what could not be linked.
  auto link = [](const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::create_symlink(from, to, error);
    if (error) throw Failure("cannot link " + from.string() + " into the run's folder: " + error.message());
  };
  std::error_code error;
  for (const auto& item : fs::directory_iterator(game, error))
    if (item.path().filename() != "engine") link(item.path(), fs::path(run) / item.path().filename());
  if (error) throw Failure(game + ": " + error.message());
  fs::create_directory(run + "/engine", error);
  if (error) throw Failure("cannot make the run's engine folder: " + error.message());
  // The folder may have no engine/ at all; then there is nothing more to link.
  for (const auto& item : fs::directory_iterator(game + "/engine", error))
    if (item.path().filename() != "main.lua") link(item.path(), fs::path(run) / "engine" / item.path().filename());
  const std::string script = game + "/engine/main.lua";
  write_file(run + "/engine/main.lua", engine_script(fs::is_regular_file(script, error) ? script : "", seconds));
}

}  // namespace

GameRun run_game_folder(const std::string& game, const GameRunSettings& settings) {
  GameRun run;
  std::error_code error;
  run.executable = game + "/vorlund_release";
  if (!fs::is_regular_file(run.executable, error) || access(run.executable.c_str(), X_OK) != 0)
    run.executable = stand_in_game();
  if (run.executable.empty())
    throw Failure("no vorlund_release in the game folder, and the stand-in game is missing");
  const std::string library = settings.library.empty() ? loader_library() : settings.library;
  if (library.empty() || !fs::is_regular_file(library, error))
    throw Failure("the loader library (libmox.so) is missing");
  // After what is already preloaded, as a launch option should do it.
  const char* preloaded = std::getenv("LD_PRELOAD");
  const std::string preload =
      preloaded && *preloaded ? std::string(preloaded) + ":" + library : library;
  const TemporaryFolder folder("moxtool-test", "the folder the game runs in");
  mirror(game, folder.path(), settings.seconds);
  run.result = run_child({run.executable, "--frames", std::to_string(settings.frames)},
                         folder.path(), {{"LD_PRELOAD", preload}},
                         static_cast<int>(settings.timeout));
  return run;
}

std::string exit_text(const ChildResult& run, long timeout) {
  if (run.timed_out) return "stopped after " + std::to_string(timeout) + " seconds";
  if (run.signal) return "signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")";
  return "status " + std::to_string(run.status);
}

}  // namespace moxtool
