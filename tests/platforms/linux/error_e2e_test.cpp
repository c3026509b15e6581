// End to end: Lua errors in calls through lua_call (crash and continue modes), tracebacks,
// the crash report on signals and on uncaught exceptions.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::run_host;

namespace {

// A base mod (after its first line) whose main chunk calls, at line 6, a function that fails
// at line 4.
const char* kFailingBase =
    "local function explode(v)\n"
    "  log('about to fail')\n"
    "  error(v)\n"
    "end\n"
    "explode(ERROR_VALUE)\n";

// The value is Lua source text and is pasted after ERROR_VALUE =, so a string needs its own
// quotes, as in 'bad thing', while {} makes a table. A null mode leaves MOX_CRASH unset.
RunResult run_failing_base(GameFolder& game, const std::string& value, const char* mode,
                           int frames = 2) {
  game.write("mods/base/base.lua", std::string("ERROR_VALUE = ") + value + "\n" + kFailingBase);
  // The engine script prints a line for each frame, which lets a test tell from the output whether
  // the game went on after the error.
  game.write("engine/main.lua", "function engine_update(f) print('frame ' .. f) end\n");
  RunOptions options;
  options.frames = frames;
  if (mode) options.env["MOX_CRASH"] = mode;
  return run_host(game, options);
}

}  // namespace

// Continue mode needs the exact value CONTINUE: unset, lower-case and unrelated values all crash.
// The cast gives the null the same type as the string literals, without which the type of the
// braced list could not be deduced.
TEST(LuaErrorTest, CrashModeWritesTheReportAndExits) {
  for (const char* mode : {static_cast<const char*>(nullptr), "continue", "yes"}) {
    GameFolder game;
    RunResult run = run_failing_base(game, "'bad thing'", mode);
    // The mode is replaced by a word when null, because streaming a null char pointer is
    // undefined.
    EXPECT_EQ(run.status, 1) << (mode ? mode : "unset") << "\n" << run.out << run.err;
    EXPECT_EQ(run.out.find("frame 1"), std::string::npos) << "the game must not go on";
    std::string report = game.read("mods/logs/crash.txt");
    const std::string head =
        "Lua runtime error: mods/base/base.lua:4: bad thing\n\nstack traceback:\n"
        "\t[C]: in function 'error'\n"
        "\tmods/base/base.lua:4: in function 'explode'\n"
        "\tmods/base/base.lua:6: in main chunk\n";
    // rfind with position 0 can match only at the start, so this is a prefix test. The Lua error
    // and its traceback must open the report, with the native frames, which begin at Obtained,
    // after them.
    EXPECT_EQ(report.rfind(head, 0), 0u) << report;
    EXPECT_NE(report.find("\n\nObtained "), std::string::npos) << report;
    EXPECT_NE(game.read(moxtest::todays_log_name()).find("Fatal Error, Aborting: Lua runtime error"),
              std::string::npos);
  }
}

TEST(LuaErrorTest, ContinueModeLogsTheTracebackAndTheGameRunsOn) {
  GameFolder game;
  RunResult run = run_failing_base(game, "'soft failure'", "CONTINUE");
  EXPECT_EQ(run.status, 0) << run.err;
  // Two frames are asked for, so seeing the second shows that the loop kept running after the
  // error and not merely that it started.
  EXPECT_NE(run.out.find("frame 2"), std::string::npos) << run.out;
  EXPECT_FALSE(game.exists("mods/logs/crash.txt"));
  // The whole list is compared, so an extra, missing or reordered message fails. Each traceback
  // line is a message of its own, and only the last one carries a newline in its text.
  std::vector<std::string> want{
      "lua_call: error in lua_pcall: mods/base/base.lua:4: soft failure",
      "stack traceback:",
      "\t[C]: in function 'error'",
      "\tmods/base/base.lua:4: in function 'explode'",
      "\tmods/base/base.lua:6: in main chunk",
      "End of stack trace\n"};
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"), want) << run.out;
}

// The error value has no text of its own, so both modes must fall back on naming its type. A table
// and a boolean are each run once in crash mode and once in continue mode.
TEST(LuaErrorTest, ErrorValueWithoutStringFormIsNamedByItsType) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {{"{}", "(error object is a table value)"}, {"true", "(error object is a boolean value)"}};
  for (const auto& c : cases) {
    GameFolder game;
    RunResult crash = run_failing_base(game, c.value, nullptr);
    EXPECT_EQ(crash.status, 1);
    EXPECT_EQ(game.read("mods/logs/crash.txt").rfind(std::string("Lua runtime error: ") + c.text, 0), 0u);
    // The second run gets its own folder, so it starts without the report and log of the run that
    // crashed.
    GameFolder soft;
    RunResult run = run_failing_base(soft, c.value, "CONTINUE");
    auto errors = messages_of(run.out, "FATAL ERROR");
    ASSERT_FALSE(errors.empty()) << run.out;
    EXPECT_EQ(errors[0], std::string("lua_call: error in lua_pcall: ") + c.text);
  }
}

TEST(CrashReportTest, SignalOnTheGameThreadReportsTheLuaState) {
  GameFolder game;
  game.write("mods/base/base.lua", "local function crash() Engine.crash('segv') end\ncrash()\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  std::string report = game.read("mods/logs/crash.txt");
  EXPECT_EQ(report.rfind("Segmentation fault!\nSignal: SIGSEGV (an invalid memory access); no "
                        "fatal line was logged before it\n\nObtained ",
                        0),
            0u)
      << report;
  auto errors = messages_of(game.read(moxtest::todays_log_name()), "FATAL ERROR", true);
  auto at = std::find(errors.begin(), errors.end(), "Thread Lua state:");
  ASSERT_NE(at, errors.end());
  ASSERT_LT(at + 3, errors.end());
  EXPECT_EQ(at[1], "stack traceback:");
  EXPECT_EQ(at[2], "\t[C]: in function 'crash'");
  EXPECT_EQ(at[3], "\tmods/base/base.lua:1: in function 'crash'");
}

// A new thread has no Lua state to show, so the heading must be the very last fatal message, with
// no traceback after it.
TEST(CrashReportTest, SignalOnAFreshThreadHasNoTraceback) {
  GameFolder game;
  game.write("mods/base/base.lua", "Engine.crash('segv_thread')\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  EXPECT_EQ(game.read("mods/logs/crash.txt").rfind("Segmentation fault!\n", 0), 0u);
  auto errors = messages_of(game.read(moxtest::todays_log_name()), "FATAL ERROR", true);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Thread Lua state:");
}

// A deliberate stop keeps the report's first line and names the signal and the fatal line
// that ended the game, without its time and source position.
TEST(CrashReportTest, AnAbortAfterAFatalLineNamesTheSignalAndThatLine) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/first/wren/main.wren",
             "import \"base/native/DB_001\" for DBManager\n"
             "DBManager.register_asset_hook(\"units/a\", \"unit\")\n");
  game.write("mods/base/wren/base.wren",
             "import \"base/native/DB_001\" for DBManager\n"
             "import \"__raw_force_load/first/main\"\n"
             "DBManager.register_asset_hook(\"units/a\", \"unit\")\n");
  game.write_main("Engine.parse_xml('a', 'xml', '<a/>')\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  const std::string fatal =
      "[wren] Duplicate asset registration for units/a.unit (registered first by mod 'first', "
      "again by mod 'base')";
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR").at(0), fatal) << run.out;
  const std::string report = game.read("mods/logs/crash.txt");
  EXPECT_EQ(report.rfind("Segmentation fault!\nSignal: SIGABRT (a deliberate stop); last fatal log "
                         "line: " + fatal + "\n\nObtained ",
                         0),
            0u)
      << report;
}

TEST(CrashReportTest, UncaughtExceptionsTakeTheTerminatePath) {
  // In loader-side code the terminate handler reports first; its abort then reports again.
  GameFolder game;
  game.write_main(moxtest::probe_bindings() + "probe_throw()\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  std::string log = game.read(moxtest::todays_log_name());
  size_t terminate = log.find("Fatal Error, Aborting: Uncaught C++ exception!\n");
  size_t signal = log.find("Fatal Error, Aborting: Segmentation fault!\n");
  ASSERT_NE(terminate, std::string::npos) << log;
  ASSERT_NE(signal, std::string::npos) << log;
  EXPECT_LT(terminate, signal);
  // The report of the abort names the terminate path's report as the last fatal line.
  EXPECT_EQ(game.read("mods/logs/crash.txt")
                .rfind("Segmentation fault!\nSignal: SIGABRT (a deliberate stop); last fatal log "
                       "line: Fatal Error, Aborting: Uncaught C++ exception!\n",
                       0),
            0u);

  // The host's own uncaught exception ends in its runtime's abort, which the signal path reports.
  GameFolder host;
  host.write("engine/main.lua", "Engine.crash('throw')\n");
  RunResult thrown = run_host(host);
  EXPECT_EQ(thrown.signal, SIGABRT);
  EXPECT_EQ(host.read("mods/logs/crash.txt").rfind("Segmentation fault!\n", 0), 0u);
}

// A frame line is padding, address, module, name and offset. Where the name is hidden, as in
// libmox.so, the offset follows the colon directly.
TEST(CrashReportTest, NativeFramesAreListedAndDemangled) {
  GameFolder game;
  game.write_main(moxtest::probe_bindings() + "probe_throw()\n");
  run_host(game);
  std::string log = game.read(moxtest::todays_log_name());
  // An exported C++ function on the way appears demangled; the loader's own are hidden.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\n {0,14}0x[0-9a-f]+ libmoxprobe\\.so : probe::raise_uncaught\\(\\)\\+0x[0-9a-f]+\n")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\n {0,14}0x[0-9a-f]+ libmox\\.so : \\+0x[0-9a-f]+\n")))
      << log;
}

TEST(CrashReportTest, GameFramesAreNamedFromItsSymbolTable) {
  // The stand-in game crashes in a function of its own that it does not export.
  GameFolder game;
  game.write("mods/base/base.lua", "Engine.crash('segv')\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  std::string report = game.read("mods/logs/crash.txt");
  const std::string frame = "\n {0,14}0x[0-9a-f]+ vorlund_release : ";
  const std::string offset = "\\+0x[0-9a-f]+";
  EXPECT_TRUE(std::regex_search(
      report, std::regex(frame + "engine::\\(anonymous namespace\\)::write_through_null\\(\\)" +
                         offset + frame + "engine::crash\\(std::__1::basic_string<char, " +
                         "std::__1::char_traits<char>, std::__1::allocator<char> > const&\\)" +
                         offset + "\n")))
      << report;
  // main is matched separately because other frames may stand between it and engine::crash.
  EXPECT_TRUE(std::regex_search(report, std::regex(frame + "main" + offset + "\n"))) << report;
  // Every function of the stand-in game has a size in its table: no frame stays bare.
  EXPECT_EQ(report.find("vorlund_release() ["), std::string::npos) << report;
}

TEST(LuaErrorTest, SurvivedErrorsLeaveExactlyTheAskedResults) {
  // Continue mode and forced protected calls: the caller of lua_call gets the result count it
  // asked for, as after a call that succeeded.
  GameFolder game;
  game.write_main(moxtest::probe_bindings() +
      "local fail = function() error('x') end\n"
      "for _, forced in ipairs({false, true}) do\n"
      "  mox.forcepcalls(forced)\n"
      "  for _, n in ipairs({0, 1, 3}) do\n"
      "    T.eq('results ' .. n .. (forced and ' forced' or ''), probe_call_count(n, fail), n)\n"
      "    T.eq('success ' .. n, probe_call_count(n, function() return 1, 2, 3, 4 end), n)\n"
      "  end\n"
      "end\n"
      "T.finish()\n");
  RunOptions options;
  options.env["MOX_CRASH"] = "CONTINUE";
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}
