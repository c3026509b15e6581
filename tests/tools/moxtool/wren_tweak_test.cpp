// moxtool tweak and moxtool wren run against the loader: the tweak compared with the text
// Engine.parse_xml hands the engine's parser, and a script whose log lines match those of the
// same code run as the base mod in the game.
#include <gtest/gtest.h>

#include "example_support.h"
#include "tool_fixture.h"

using moxtest::GameFolder;
using moxtest::lines_of;
using moxtest::messages_of;
using moxtooltest::lua_string;
using moxtooltest::run_tool;

namespace {

// Gives the tests three results to tell apart: text with "<keep" returns a number, text with
// "<a/>" has it replaced by two lines, and other text comes back unchanged. Each call also logs,
// so a test can see where the log goes.
const char* kTweaker =
    "import \"base/native\" for Logger\n"
    "class BaseTweaker {\n"
    "  static tweak(name, ext, text) {\n"
    "    Logger.log(\"tweaking %(name).%(ext)\")\n"
    "    if (text.contains(\"<keep\")) return 42\n"
    "    return text.replace(\"<a/>\", \"<b from=\\\"%(name)\\\"/>\\n<c/>\")\n"
    "  }\n"
    "}\n";

// The indented <a/> is the line the tweak changes; <z/> stays as it is and serves as context in
// the diff.
const char* kInput = "<root>\n  <a/>\n  <z/>\n</root>\n";

// The log lines of Wren code (Logger.log), without the loader's own.
std::vector<std::string> wren_lines(const std::string& out) {
  std::vector<std::string> lines;
  // The position argument 0 makes rfind test only the start of the message, so "[WREN]" further
  // inside does not count.
  for (const std::string& message : messages_of(out, "Log"))
    if (message.rfind("[WREN]", 0) == 0) lines.push_back(message);
  return lines;
}

}  // namespace

TEST(MoxtoolTweakTest, PrintsWhatTheEngineParses) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", kTweaker);
  game.write("in.xml", kInput);
  game.write("keep.xml", "<keep/>");
  struct Case {
    std::string file, name, ext, saved;
    int status;
  };
  // A result that is not a string is a failed tweak: the command says so and fails.
  const std::vector<Case> cases = {{"in.xml", "units/x", "xml", "t1", 0},
                                   {"in.xml", "units/x", "model", "t2", 0},
                                   {"keep.xml", "units/k", "xml", "t3", 1}};
  std::string lua =
      "local function read(name)\n"
      "  local f = assert(io.open(name, 'rb'))\n"
      "  local s = f:read('*a')\n"
      "  f:close()\n"
      "  return s\n"
      "end\n";
  for (const Case& c : cases) {
    const auto run = run_tool(game, {"tweak", ".", c.file, "--name", c.name, "--ext", c.ext});
    ASSERT_EQ(run.status, c.status) << run.err;
    game.write(c.saved, run.out);
    lua += "T.eq(" + lua_string(c.saved) + ", Engine.parse_xml(" + lua_string(c.name) + ", " +
           lua_string(c.ext) + ", read(" + lua_string(c.file) + ")), read(" + lua_string(c.saved) + "))\n";
  }
  EXPECT_NE(game.read("t1"), kInput) << "tweaked";
  EXPECT_EQ(game.read("t2"), kInput) << "models are never tweaked";
  EXPECT_EQ(game.read("t3"), "<keep/>") << "a result that is not a string leaves the text";
  EXPECT_FALSE(game.exists("mods/logs")) << "the tool writes no log into the game folder";

  game.write_main(lua + "T.finish()\n");
  const auto host = moxtest::run_host(game);
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  EXPECT_LUA_CHECKS(host);

  const auto diff = run_tool(game, {"tweak", ".", "in.xml", "--name", "units/x", "--ext", "xml", "--diff"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  const auto lines = lines_of(diff.out);
  ASSERT_GE(lines.size(), 4u) << diff.out;
  EXPECT_EQ(lines[0], "--- in.xml");
  EXPECT_EQ(lines[1], "+++ in.xml (tweaked)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-  <a/>"), lines.end()) << diff.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "+<c/>"), lines.end()) << diff.out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   <z/>"), lines.end()) << "context";
  EXPECT_NE(diff.err.find("[WREN] tweaking "), std::string::npos) << "the log goes to stderr";
}

// Covers two separate failures: no base.wren at all, which the tool reports itself, and one that
// does not compile, where the loader stops the process.
TEST(MoxtoolTweakTest, ABaseModThatCannotTweak) {
  GameFolder game;
  game.write("in.xml", "<a/>");
  const auto missing = run_tool(game, {"tweak", ".", "in.xml", "--name", "a", "--ext", "xml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "moxtool: tweak: . has no mods/base/wren/base.wren: the loader tweaks nothing\n");
  game.write("mods/base/wren/base.wren", "class BaseTweaker {\n  static tweak(n, e, t) {\n");
  const auto broken = run_tool(game, {"tweak", ".", "in.xml", "--name", "a", "--ext", "xml"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find("[WREN ERR] base/base:3 ]"), std::string::npos) << broken.err;
  const auto errors = lines_of(broken.err);
  ASSERT_FALSE(errors.empty());
  // The last line comes from the tool's abort handler and so must follow the loader's own error
  // line.
  EXPECT_EQ(errors.back(), "moxtool: stopped by the loader (see the error line above)");
}

// With the example framework: a tweak that fails (the framework reports it and leaves the file
// as it was) makes the command fail; a name no tweak is registered for is said to be one.
TEST(MoxtoolTweakTest, AFailedOrUnmatchedTweakIsSaid) {
  GameFolder game;
  moxtest::examples::install_framework(game);
  game.write("mods/tweaky/mod.txt", "name: Tweaky\n");
  game.write("mods/tweaky/wren/main.wren",
             "import \"base/api/tweaks\" for Tweaks\n"
             "Tweaks.xml(\"settings/good\", \"xml\") {|root| root[\"volume\"] = \"10\" }\n"
             "Tweaks.xml(\"settings/bad\", \"xml\") {|root| Fiber.abort(\"no volume here\") }\n");
  game.write("in.xml", "<settings volume=\"3\"/>");
  const auto good = run_tool(game, {"tweak", ".", "in.xml", "--name", "settings/good", "--ext", "xml"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("volume=\"10\""), std::string::npos) << good.out;
  EXPECT_EQ(good.err.find("moxtool: tweak:"), std::string::npos) << good.err;

  const auto bad = run_tool(game, {"tweak", ".", "in.xml", "--name", "settings/bad", "--ext", "xml"});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_NE(bad.out.find("volume=\"3\""), std::string::npos) << "the file as it was: " << bad.out;
  EXPECT_NE(bad.err.find("moxtool: tweak: the tweak of settings/bad.xml failed: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("no volume here"), std::string::npos) << bad.err;

  const auto none = run_tool(game, {"tweak", ".", "in.xml", "--name", "settings/other", "--ext", "xml"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("moxtool: tweak: settings/other.xml came back unchanged: no tweak matched"),
            std::string::npos)
      << none.err;
}

// The same code as a script of the tool and as the base mod in the game logs the same lines.
TEST(MoxtoolWrenRunTest, LogsWhatTheGameLogs) {
  GameFolder game;
  // Logs exactly five values, one per Logger.log call, which is the count expected of both runs
  // below.
  const std::string script =
      "import \"base/native\" for Logger, IO\n"
      "import \"base/native/Utils_001\" for Utils\n"
      "import \"meta\" for Meta\n"
      "Logger.log(IO.idstring_hash(\"units/box\"))\n"
      "Logger.log(Utils.normalise_hash(\"@00000000000000AB\"))\n"
      "Logger.log(IO.info(\"mods/base\"))\n"
      "Logger.log(IO.has_native_module(\"base/native/DB_001\").toString)\n"
      "Logger.log(Meta.compileExpression(\"1 + 2\").call().toString)\n";
  game.write("script.wren", script);
  game.write("mods/base/base.lua", "");
  // The game needs a BaseTweaker to call for parse_xml; this one returns the text unchanged and
  // logs nothing, so it adds no lines to the comparison.
  game.write("mods/base/wren/base.wren", script + "class BaseTweaker { static tweak(n, e, t) { t } }\n");
  const auto tool = run_tool(game, {"wren", "run", "script.wren"});
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
  game.write_main("Engine.parse_xml('a', 'xml', '<a/>')\nEngine.quit(0)\n");
  const auto host = moxtest::run_host(game);
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  const auto logged = wren_lines(tool.out);
  // Without the count, two runs that logged nothing would compare as equal.
  EXPECT_EQ(logged.size(), 5u) << tool.out;
  EXPECT_EQ(logged, wren_lines(host.out));
  const auto id = run_tool(game, {"idstring", "units/box"});
  ASSERT_FALSE(logged.empty());
  // The idstring command begins its output with the 16 hex digits of the hash, which ties the
  // first logged value to a second command.
  EXPECT_EQ("[WREN] " + id.out.substr(0, 16), logged[0]);
}

TEST(MoxtoolWrenRunTest, ModuleResolutionIsTheLoaders) {
  GameFolder game;
  game.write("mods/m/wren/helper.wren", "import \"./other\" for O\nclass H { static x { \"helper \" + O.y } }\n");
  game.write("mods/m/wren/other.wren", "class O { static y { \"other\" } }\n");
  game.write("mods/m/wren/main.wren",
             "import \"./helper\" for H\nimport \"base/native\" for Logger\nLogger.log(\"main \" + H.x)\n");
  game.write("mods/m/wren/reach.wren", "import \"n/thing\" for T\n");
  game.write("mods/n/wren/thing.wren", "class T {}\n");
  game.write("outside.wren", "import \"base/native\" for Logger\nimport \"m/helper\" for H\nLogger.log(\"top \" + H.x)\n");
  game.write("relative.wren", "import \"./helper\" for H\n");

  const auto top = run_tool(game, {"wren", "run", "outside.wren"});
  EXPECT_EQ(top.status, 0) << top.out << top.err;
  EXPECT_EQ(messages_of(top.out, "Log"), std::vector<std::string>{"[WREN] top helper other"})
      << "a file outside mods/ runs at the top, which may import any module";
  const auto mod = run_tool(game, {"wren", "run", "mods/m/wren/main.wren"});
  EXPECT_EQ(mod.status, 0) << mod.out << mod.err;
  EXPECT_EQ(messages_of(mod.out, "Log"), std::vector<std::string>{"[WREN] main helper other"})
      << "a mod file runs as its module: relative imports work";
  const auto reach = run_tool(game, {"wren", "run", "mods/m/wren/reach.wren"});
  EXPECT_EQ(reach.status, 1) << "a mod module may not import another mod's module";
  EXPECT_EQ(reach.err, "moxtool: wren: mods/m/wren/reach.wren: runtime error\n");
  const auto relative = run_tool(game, {"wren", "run", "relative.wren"});
  EXPECT_EQ(relative.status, 1) << "the top has no folder to be relative to";
  // A script that gives control away instead of running to its end has not run.
  game.write("yields.wren", "import \"base/native\" for Logger\nLogger.log(\"before\")\n"
                            "Fiber.yield()\nLogger.log(\"after\")\n");
  const auto yields = run_tool(game, {"wren", "run", "yields.wren"});
  EXPECT_EQ(yields.status, 1) << yields.out << yields.err;
  EXPECT_EQ(yields.err, "moxtool: wren: yields.wren: runtime error\n");
  EXPECT_EQ(messages_of(yields.out, "FATAL ERROR"),
            std::vector<std::string>{"Wren code did not return from the module __root: it "
                                     "yielded, suspended its fiber or transferred to another "
                                     "fiber (left waiting in the module __root)"});

  GameFolder elsewhere;
  const auto from_afar = run_tool(elsewhere, {"wren", "run", "--game", game.path(), game.at("outside.wren")});
  EXPECT_EQ(from_afar.status, 0) << from_afar.out << from_afar.err;
  EXPECT_EQ(messages_of(from_afar.out, "Log"), std::vector<std::string>{"[WREN] top helper other"});

  game.write("bad.wren", "class X {\n");
  const auto bad = run_tool(game, {"wren", "run", "bad.wren"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("[WREN ERR] __root:2 ] Error at end of file"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.err, "moxtool: wren: bad.wren: compile error\n");
  game.write("abort.wren", "Fiber.abort(\"stop\")\n");
  const auto abort = run_tool(game, {"wren", "run", "abort.wren"});
  EXPECT_EQ(abort.status, 1);
  EXPECT_NE(abort.out.find("[WREN ERR] <unknown>:-1 ] stop"), std::string::npos) << abort.out;
}
