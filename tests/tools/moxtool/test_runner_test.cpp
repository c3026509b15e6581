// moxtool test: a game folder's mods in the stand-in game with the loader, and what the tool
// reads back from the run: mod errors with file and line, the log's errors and warnings, a
// crash report and the exit.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_fixture.h"

using moxtest::GameFolder;
using moxtest::lines_of;
using moxtooltest::lines_starting;
using moxtooltest::run_tool;

// Checks the quiet path: a valid mod run for three frames must leave status 0 and exactly two
// lines of output.
TEST(MoxtoolTestRunnerTest, ACleanFolderPasses) {
  GameFolder game;
  game.write("mods/base/base.lua", "local n = 0\nfor i = 1, 3 do n = n + i end\n");
  const auto run = run_tool(game, {"test", ".", "--frames", "3"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The whole output is compared, so even a single stray warning or mod error line fails the test.
  EXPECT_EQ(run.out, "exit: status 0\npassed\n");
  EXPECT_TRUE(game.exists(moxtest::todays_log_name())) << "the loader really ran";
}

// Collects one error each from a file run by dofile, from a pcall and from a Wren tweak, plus one
// warning, and expects all of them in a single run.
TEST(MoxtoolTestRunnerTest, ABrokenModIsReportedWithFileAndLine) {
  GameFolder game;
  game.write("mods/base/base.lua",
             "dofile('mods/broken/init.lua')\n"
             "pcall(function() error('in a pcall') end)\n"
             "mox.forcepcalls()\n");
  game.write("mods/broken/init.lua", "local x = 1\nlocal y = nil + x\n");
  // The list is empty, so index 3 is out of bounds. The return stands on the fourth line of the
  // file, which gives the ":4:" expected below.
  game.write("mods/base/wren/base.wren",
             "class BaseTweaker {\n"
             "  static tweak(name, ext, text) {\n"
             "    var list = []\n"
             "    return list[3]\n"
             "  }\n"
             "}\n");
  // The Wren tweak is reached through parse_xml, so the engine script has to make this call for
  // the third error to appear.
  game.write("engine/main.lua", "Engine.parse_xml('a', 'xml', '<a/>')\n");
  const auto run = run_tool(game, {"test", "."});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // Comparing whole vectors fixes the number of errors and their order as well as their text.
  EXPECT_EQ(lines_starting(run.out, "mod error: "),
            (std::vector<std::string>{
                "mod error: mods/broken/init.lua:2: attempt to perform arithmetic on a nil value",
                "mod error: mods/base/base.lua:2: in a pcall",
                "mod error: mods/base/wren/base.wren:4: Subscript out of bounds.",
            }))
      << run.out;
  EXPECT_EQ(lines_starting(run.out, "warning: "),
            std::vector<std::string>{"warning: mox.forcepcalls(): Called with no arguments, ignoring request"});
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u);
  // The game's own status and the tool's are separate: the game ends with 0 while the tool returns
  // 1 because of the mod errors.
  EXPECT_EQ(lines[lines.size() - 2], "exit: status 0") << "the game itself ran to its end";
  EXPECT_EQ(lines.back(), "failed");

  const auto json = run_tool(game, {"test", ".", "--json"});
  EXPECT_EQ(json.status, 1);
  // The expected text stops after the first error object and leaves the array open, since two more
  // errors follow it.
  EXPECT_NE(json.out.find("\"mod_errors\":[{\"file\":\"mods/broken/init.lua\",\"line\":2,\"message\":"
                          "\"attempt to perform arithmetic on a nil value\"}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"crash\":null,\"status\":0,\"signal\":null,\"timed_out\":false,\"passed\":false}"),
            std::string::npos)
      << json.out;
}

TEST(MoxtoolTestRunnerTest, ACrashInTheFoldersOwnGame) {
  GameFolder game;
  // With a vorlund_release in the folder the tool runs that one, which the "game" path in the JSON
  // confirms.
  std::filesystem::copy_file(moxtest::host_exe(), game.at("vorlund_release"));
  game.write("mods/base/base.lua", "local t = nil\nprint(t.field)\n");
  const auto run = run_tool(game, {"test", ".", "--json"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("{\"game\":\"" + game.at("vorlund_release") + "\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"crash\":\"Lua runtime error: mods/base/base.lua:2: attempt to index local "
                         "'t' (a nil value)\",\"status\":1,"),
            std::string::npos)
      << run.out;

  // An old report from an earlier run is not this run's crash.
  game.write("mods/base/base.lua", "");
  // The same folder is used again on purpose: the crash report of the first run may still lie
  // there, and only the mod has changed.
  const auto again = run_tool(game, {"test", "."});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(lines_starting(again.out, "crash: ").empty());
}

// Unlike the out-of-bounds error above, which lets the game finish, a class that does not compile
// ends the game by a signal.
TEST(MoxtoolTestRunnerTest, AWrenCompileErrorEndsTheGame) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", "class BaseTweaker {\n  static tweak(n, e, t) {\n");
  game.write("engine/main.lua", "Engine.parse_xml('a', 'xml', '<a/>')\n");
  const auto run = run_tool(game, {"test", "."});
  EXPECT_EQ(run.status, 1);
  const auto mod_errors = lines_starting(run.out, "mod error: ");
  ASSERT_FALSE(mod_errors.empty()) << run.out;
  EXPECT_EQ(mod_errors.front().rfind("mod error: mods/base/wren/base.wren:3: Error at end of file: ", 0), 0u)
      << run.out;
  for (const auto& line : mod_errors)
    EXPECT_EQ(line.find("engine/main.lua"), std::string::npos) << "a traceback frame is no error: " << line;
  // Traceback lines begin with a tab; none of them may turn up as an error of its own.
  EXPECT_EQ(lines_starting(run.out, "error: \t").size(), 0u) << run.out;
  EXPECT_EQ(lines_starting(run.out, "crash: "), std::vector<std::string>{"crash: Segmentation fault!"});
  EXPECT_EQ(lines_starting(run.out, "exit: "), std::vector<std::string>{"exit: signal 6 (Aborted)"});
}
