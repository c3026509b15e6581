// End to end: a Lua state closed by the engine's own lua_close or through the loader's is gone
// for the loader: its pending background results are dropped, plugins loaded later skip it,
// and the crash handler never walks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::run_host;

namespace {

// Engine.close_state arguments after the id: the engine's own close, or the loader's.
struct CloseWay {
  const char* name;
  const char* argument;
};
const CloseWay kCloseWays[] = {{"engine", ""}, {"loader", ", 'loader'"}};

std::string close_state(const char* id, const CloseWay& way) {
  return std::string("Engine.close_state(") + id + way.argument + ")\n";
}

}  // namespace

TEST(StateCloseTest, PendingResultsOfAClosedStateAreDropped) {
  for (const CloseWay& way : kCloseWays) {
    SCOPED_TRACE(way.name);
    GameFolder game;
    game.write("mods/base/base.lua", "");
    game.write("mods/small", "x");
    // The main state's own requests go out after the closed state's; once both have come back,
    // two more frames give any straggler of the closed state its chance to be delivered.
    game.write_main(
        "local other = Engine.new_state()\n"
        "T.eq('requests made', select(2, Engine.eval(other, [[\n"
        "  file.FileHash('mods/small', function() print('CLOSED STATE RAN hash') end)\n"
        "  mox.async_io.read('mods/small', function() print('CLOSED STATE RAN read') end)\n"
        "  return 'yes']])), 'yes')\n" +
        close_state("other", way) +
        "local hashed, read, settled = nil, nil, 0\n"
        "file.FileHash('mods/small', function(digest) hashed = digest end)\n"
        "mox.async_io.read('mods/small', function(bytes) read = bytes end)\n"
        "function engine_update(frame)\n"
        "  if not (hashed and read) then return end\n"
        "  settled = settled + 1\n"
        "  if settled < 3 then return end\n"
        "  T.eq('own hash delivered', hashed, file.FileHash('mods/small'))\n"
        "  T.eq('own read delivered', read, 'x')\n"
        "  T.finish()\n"
        "end\n");
    RunOptions options;
    options.frames = 1000000;
    RunResult run = run_host(game, options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_LUA_CHECKS(run);
    EXPECT_EQ(run.out.find("CLOSED STATE RAN"), std::string::npos) << run.out;
  }
}

TEST(StateCloseTest, PluginsLoadedLaterSkipAClosedState) {
  for (const CloseWay& way : kCloseWays) {
    SCOPED_TRACE(way.name);
    GameFolder game;
    RunResult run = moxtest::run_script(game,
        "local other = Engine.new_state()\n"
        "local kept = Engine.new_state()\n" +
        close_state("other", way) +
        "T.eq('loaded', mox.load_native('" MOX_GOOD_PLUGIN "'), true)\n"
        "T.eq('main and the open state only', good_plugin_table.init_states(), 2)\n"
        "T.eq('the open state has it', select(2, Engine.eval(kept, 'return type(good_plugin_table)')),\n"
        "     'table')\n");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_LUA_CHECKS(run);
  }
}

// The entry script of a new state runs through the loader's lua_call, which records that state
// (or, from Engine.eval, a coroutine of it) for the crash handler's Lua traceback. Once the
// state is closed, a crash reports without walking it.
TEST(StateCloseTest, CrashAfterCloseDoesNotWalkTheClosedState) {
  struct Case {
    const char* name;
    const char* record;  // Lua run in the other state after its entry script
    CloseWay way;
  } cases[] = {
      {"entry script, engine close", "", kCloseWays[0]},
      {"entry script, loader close", "", kCloseWays[1]},
      {"coroutine, engine close",
       "Engine.eval(other, \"coroutine.wrap(function() mox.vm.dofile('mods/empty.lua') end)()\")\n",
       kCloseWays[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game;
    game.write("mods/base/base.lua", "");
    game.write("mods/empty.lua", "");
    game.write("engine/main.lua", std::string("local other = Engine.new_state()\n") + c.record +
                                      close_state("other", c.way) + "Engine.crash('segv')\n");
    RunResult run = run_host(game);
    EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
    EXPECT_EQ(game.read("mods/logs/crash.txt")
                  .rfind("Segmentation fault!\nSignal: SIGSEGV (an invalid memory access); no fatal "
                         "line was logged before it\n\nObtained ",
                         0),
              0u);
    const auto errors = messages_of(game.read(moxtest::todays_log_name()), "FATAL ERROR", true);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Thread Lua state:");
  }
}
