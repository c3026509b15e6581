// End to end: the mod API of each engine Lua state — bootstrap, log, mox_info, the entry
// script, the per-frame update and the protected-call family.
#include <gtest/gtest.h>

#include <algorithm>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::run_host;
using moxtest::run_script;
using moxtest::ScriptOptions;

namespace {

RunResult run_main(const std::string& lua, RunOptions options = {}) {
  GameFolder game;
  ScriptOptions script;
  script.run = std::move(options);
  return run_script(game, lua, script);
}

// A line that is not found gives lines.size(), one past the last index. An order check has to
// allow for that, because a missing line then looks like a very late one.
size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

// Arguments are joined with four spaces. The joining stops at the first nil or boolean, but the
// separator before it is already there, so log('a', nil, 'b') gives "a" and four spaces. Numbers
// have a string form and go through, and log() still writes an empty message.
TEST(ModApiTest, LogJoinsArgumentsUpToTheFirstWithoutStringForm) {
  RunResult run = run_main(
      "log('a', 1, 'b')\nlog('a', nil, 'b')\nlog()\nlog('t', true, 'x')\nlog(2.5)\n"
      "T.eq('log returns nothing', select('#', log('q')), 0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  // One entry for each log call in order; the last, q, comes from the call inside the T.eq check.
  // Comparing the whole vector also shows that nothing else was logged from Lua.
  std::vector<std::string> want{"a    1    b", "a    ", "", "t    ", "2.5", "q"};
  EXPECT_EQ(messages_of(run.out, "Lua"), want) << run.out;
}

// A long line is one line, whole (and the test's log reader copes with it).
TEST(ModApiTest, ALongMessageIsWrittenWhole) {
  RunResult run = run_main("log(string.rep('x', 100000))\n");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = messages_of(run.out, "Lua");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(100000, 'x'));
}

// A mod's own problem reports: the message as log builds it, at the warning or error level, with
// the Lua file and line that called (none when a C function calls).
TEST(ModApiTest, LogWarningAndLogErrorWriteAtTheirLevelsNamingTheCaller) {
  RunResult run = run_main(
      "mox.log_warning('low', 3, 'left')\n"
      "mox.log_error('broken', nil, 'lost')\n"
      "pcall(mox.log_warning, 'from C')\n"
      "T.eq('log_warning returns nothing', select('#', mox.log_warning('q')), 0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& line : moxtest::log_lines(run.out))
    if (line.type == "WARNING" || line.type == "FATAL ERROR")
      seen.emplace_back(line.type + " " + line.message, line.position);
  ASSERT_EQ(seen.size(), 4u) << run.out;
  EXPECT_EQ(seen[0].first, "WARNING low    3    left");
  EXPECT_EQ(seen[1].first, "FATAL ERROR broken    ");
  EXPECT_EQ(seen[2].first, "WARNING from C");
  EXPECT_EQ(seen[3].first, "WARNING q");
  // The engine script's first line loads the checks.
  EXPECT_EQ(seen[0].second, "engine/main.lua:2");
  EXPECT_EQ(seen[1].second, "engine/main.lua:3");
  EXPECT_EQ(seen[2].second, "") << run.out;
}

// mox_info builds a new table at each call, so a script that changes its copy does not affect the
// next caller. console is also entered in package.loaded, so require('console') gives the same
// table as the global. The second state is asked through Engine.eval, to show that the setup is
// not limited to the first one.
TEST(ModApiTest, TablesAndInfoAreInstalledInEveryState) {
  RunResult run = run_main(
      "T.eq('platform', mox.mox_info().platform, 'gnu+linux')\n"
      "T.eq('arch', mox.mox_info().arch, 'x86-64')\n"
      "T.eq('version', mox.mox_info().version, '" MOX_PROJECT_VERSION "')\n"
      "T.check('fresh table', mox.mox_info() ~= mox.mox_info())\n"
      "T.eq('console', type(console), 'table')\n"
      "T.eq('console is a module', package.loaded.console, console)\n"
      "T.eq('file', type(file), 'table')\n"
      "for _, name in ipairs({'ispcallforced', 'forcepcalls', 'mox_info', 'pcall', 'xpcall'}) do\n"
      "  T.eq('mox.' .. name, type(mox[name]), 'function')\n"
      "end\n"
      "local id = Engine.new_state()\n"
      "local ok, info = Engine.eval(id, 'return mox.mox_info().arch, type(log), type(pcall)')\n"
      "T.eq('second state bootstrapped', ok, true)\n"
      "T.eq('second state mox', info, 'x86-64')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  // The log names the loader's version before anything else.
  const std::vector<moxtest::LogLine> lines = moxtest::log_lines(run.out);
  // front() on an empty vector is undefined, so an empty log has to end the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "mox " MOX_PROJECT_VERSION " starting");
  // Named relative to the repository, like every line's position.
  EXPECT_EQ(lines.front().position.rfind("platforms/linux/src/mox_main.cpp:", 0), 0u)
      << lines.front().position;
}

TEST(ModApiTest, EntryScriptRunsOnceInEachNewState) {
  GameFolder game;
  game.write("mods/base/base.lua", "log('base ran', tostring(mox ~= nil), tostring(file ~= nil))\n");
  game.write_main("Engine.new_state()\nEngine.new_state()\nT.finish()\n");
  RunResult run = run_host(game);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto lua = messages_of(run.out, "Lua");
  EXPECT_EQ(std::count(lua.begin(), lua.end(), "base ran    true    true"), 3) << run.out;
  auto logs = messages_of(run.out, "Log");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Initiating Hook"), 3) << run.out;
}

TEST(ModApiTest, MissingOrBrokenEntryScriptIsOneErrorLine) {
  struct Case {
    const char* script;  // null: no file at all
    const char* error;
  } cases[] = {
      {nullptr, "cannot open mods/base/base.lua"},
      {"local x = = 1\n", "mods/base/base.lua:1:"},
  };
  // Both cases must leave a state that still works, with mox in place, so the main script runs its
  // own check after the entry script has failed.
  for (const auto& c : cases) {
    GameFolder game;
    if (c.script) game.write("mods/base/base.lua", c.script);
    game.write_main("T.eq('state still has mox', type(mox), 'table')\nT.done()\n");
    RunOptions options;
    // The script does not quit by itself; the host runs two frames. An error repeated with each
    // update would therefore appear again and break the count of one below.
    options.frames = 2;
    RunResult run = run_host(game, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LUA_CHECKS(run);
    auto errors = messages_of(run.out, "FATAL ERROR");
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
}

TEST(ModApiTest, UpdateRunsBeforeTheEngineUpdateAndChecksOnce) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  // Only defines the function that the engine calls each frame; there are no Lua checks in this
  // test, as the order of the printed lines is the result.
  game.write("engine/main.lua", "function engine_update(f) print('engine frame ' .. f) end\n");
  RunOptions options;
  options.frames = 3;
  RunResult run = run_host(game, options);
  ASSERT_EQ(run.status, 0) << run.err;
  auto lines = moxtest::lines_of(run.out);
  // Raw lines: the engine's own prints sit between the log lines.
  size_t check = lines.size(), checks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string suffix = ") Checking for updates";
    // The size is compared first because the subtraction is unsigned: a line shorter than the
    // suffix would wrap around to a huge position, and compare would throw std::out_of_range.
    if (lines[i].size() > suffix.size() &&
        lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix) == 0) {
      check = i;
      ++checks;
    }
  }
  // One check in three frames: the update runs every frame, but asks only the first time.
  EXPECT_EQ(checks, 1u) << run.out;
  EXPECT_LT(check, index_of(lines, "engine frame 1")) << run.out;
  // Also covers the check before it. If frame 1 were missing, its index would be lines.size(),
  // which passes above but cannot be less than any index here.
  EXPECT_LT(index_of(lines, "engine frame 1"), index_of(lines, "engine frame 3")) << run.out;
}

// The global pcall differs from plain Lua only on failure: it returns nothing at all, not even
// false, and writes the error to the log. Level 0 in error() leaves out the position, so the
// logged message starts with boom itself. r[1] goes through tostring because table.concat refuses
// booleans.
TEST(ProtectedCallTest, GlobalPcallLogsRuntimeErrorsWithTraceback) {
  RunResult run = run_main(
      "T.eq('error gives no values', select('#', pcall(function() error('boom', 0) end)), 0)\n"
      "local r = {pcall(function() return 1, 2 end)}\n"
      "T.eq('success', table.concat({tostring(r[1]), r[2], r[3]}, ','), 'true,1,2')\n"
      "T.eq('arguments pass', select(2, pcall(function(a) return a end, 'x')), 'x')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto errors = messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_EQ(errors[0].rfind("boom\nstack traceback:", 0), 0u) << errors[0];
}

// These two give the error back to the caller: false and the message, or false and what the
// handler returned. Values after the handler are passed to the function, so 21 comes back as 42.
// In mox.pcall(mox.pcall) the inner call raises the argument error and the outer one catches it.
TEST(ProtectedCallTest, MoxPcallAndXpcallHaveThePlainContract) {
  RunResult run = run_main(
      "local ok, err = mox.pcall(function() error('plain', 0) end)\n"
      "T.eq('mox.pcall fails', ok, false)\nT.eq('mox.pcall message', err, 'plain')\n"
      "local r = {mox.pcall(function(a, b) return b, a end, 1, 2)}\n"
      "T.eq('mox.pcall results', table.concat({tostring(r[1]), r[2], r[3]}, ','), 'true,2,1')\n"
      "local seen\n"
      "local ok2, got = mox.xpcall(function(a) seen = a error(a) end, function() return 'handled' end, 'arg')\n"
      "T.eq('xpcall fails', ok2, false)\nT.eq('xpcall handler result', got, 'handled')\n"
      "T.eq('xpcall passes arguments', seen, 'arg')\n"
      "local r2 = {mox.xpcall(function(a) return a * 2 end, print, 21)}\n"
      "T.eq('xpcall success', tostring(r2[1]) .. ',' .. r2[2], 'true,42')\n"
      "local ok3 = mox.pcall(mox.pcall)\n"
      "T.eq('mox.pcall without argument is an argument error', ok3, false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  // This sets them apart from the global pcall: a caught error is the script's own business and
  // leaves no trace in the log.
  EXPECT_TRUE(messages_of(run.out, "FATAL ERROR").empty()) << run.out;
}

TEST(ProtectedCallTest, DofileReturnsNothingAndLogsFailures) {
  GameFolder game;
  game.write("mods/values.lua", "ran = (ran or 0) + 1\nreturn 1, 2\n");
  game.write("mods/fails.lua", "error('in dofile', 0)\n");
  RunResult run = moxtest::run_script(game,
      "T.eq('values discarded', select('#', dofile('mods/values.lua')), 0)\n"
      "T.eq('chunk ran', ran, 1)\n"
      "T.eq('missing gives nothing', select('#', dofile('mods/none.lua')), 0)\n"
      "T.eq('error gives nothing', select('#', dofile('mods/fails.lua')), 0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto errors = messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 2u) << run.out;
  EXPECT_NE(errors[0].find("cannot open mods/none.lua"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1].rfind("in dofile\nstack traceback:", 0), 0u) << errors[1];
}

// Forced mode turns an error in an unprotected call into a log entry, a call to NotifyErrorOverlay
// and an empty result, and the caller goes on. The global is looked up when the error happens: it
// is defined only after the mode is switched on, and setting it to nil takes effect for the next
// error.
TEST(ProtectedCallTest, ForcedModeLogsNotifiesAndContinues) {
  RunResult run = run_main(moxtest::probe_bindings() +
      "T.eq('off at start', mox.ispcallforced(), false)\n"
      "mox.forcepcalls()\n"
      "T.eq('no argument changes nothing', mox.ispcallforced(), false)\n"
      "mox.forcepcalls(1)\n"
      "T.eq('on', mox.ispcallforced(), true)\n"
      "local notified = {}\n"
      "function NotifyErrorOverlay(m) notified[#notified + 1] = m end\n"
      "T.eq('forced call error leaves no results', select('#', probe_call(function() error('forced one', 0) end)), 0)\n"
      "T.eq('notified once', #notified, 1)\n"
      "T.match('notified with the message', notified[1], '^forced one\\nstack traceback:')\n"
      "T.eq('results of a good call', probe_call(function() return 7 end), 7)\n"
      "NotifyErrorOverlay = nil\n"
      "probe_call(function() error('forced two', 0) end)\n"
      "probe_call(function() error('forced three', 0) end)\n"
      "mox.forcepcalls(false)\n"
      "T.eq('off again', mox.ispcallforced(), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto warnings = messages_of(run.out, "WARNING");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"mox.forcepcalls(): Called with no arguments, ignoring request"});
  auto errors = messages_of(run.out, "FATAL ERROR");
  // Each of the three failing calls is logged, with or without an overlay to notify.
  ASSERT_EQ(errors.size(), 3u) << run.out;
  EXPECT_EQ(errors[1].rfind("forced two\nstack traceback:", 0), 0u) << errors[1];
  const std::string overlay =
      "Warning: Failed to find the NotifyErrorOverlay function in the Lua environment; no in-game "
      "notifications will be displayed for caught errors";
  auto lines = moxtest::lines_of(run.out);
  // Two errors found no NotifyErrorOverlay, but the notice about it may appear only once. It is
  // counted among the raw lines and has to match a whole line, with no log prefix in front.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), overlay), 1) << run.out;
}
