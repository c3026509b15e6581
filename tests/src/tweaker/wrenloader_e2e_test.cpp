// End to end: the loader's Wren VM in the stand-in game — module names and files, the import
// rules, dynamic imports, the compatibility patch, error lines, the base file check, the IO,
// Logger and Internal classes, and hostile mods (cycles, endless loops, vanished folders).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;
using moxtest::messages_of;

namespace {

// The messages of "[WREN] " lines, without that prefix.
std::vector<std::string> wren_lines(const RunResult& run) {
  // The search from position 0 is a starts-with test, and 7 is the length of the prefix with its
  // space. Error lines begin with "[WREN ERR] " and so are left out here; tests that need them
  // filter the "Log" messages themselves.
  std::vector<std::string> lines;
  for (const std::string& message : messages_of(run.out, "Log"))
    if (message.rfind("[WREN] ", 0) == 0) lines.push_back(message.substr(7));
  return lines;
}

// Compares whole lines, for tests that care about one line and leave room for others. Most tests
// compare the full list instead, which also catches extra or reordered lines.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// A game whose base mod is `base_wren`; main.lua makes one engine XML parse (which starts the
// VM), then runs `lua`.
RunResult run_wren(GameFolder& game, const std::string& base_wren, const std::string& lua = "") {
  game.write("mods/base/wren/base.wren", base_wren);
  return moxtest::run_script(game, "Engine.parse_xml('t/t', 'xml', '<a/>')\n" + lua);
}

// Wren that logs the outcome of importing `name` from the module it is in.
std::string try_import(const std::string& name) {
  // The import runs in a fiber of its own, so a refusal becomes the value of try() instead of
  // failing the whole module. The line break after the brace matters: it makes the body a block,
  // and import is a statement that cannot stand in a one-expression body. A successful import of
  // "meta" thus logs "meta: null", a failed one logs the name followed by the error text.
  return "Logger.log(\"" + name + ": %(Fiber.new {\n  import \"" + name + "\"\n}.try())\")\n";
}

// The "[WREN ERR]" lines, in their order.
std::vector<std::string> wren_errors(const RunResult& run) {
  std::vector<std::string> errors;
  for (const std::string& message : messages_of(run.out, "Log"))
    if (message.rfind("[WREN ERR] ", 0) == 0) errors.push_back(message);
  return errors;
}

// The smallest tweak that leaves a file as it was: the one-line body returns its expression, here
// the text t. Tests that are not about tweaking append it so that the base module still defines
// BaseTweaker.
const char kTweakIdentity[] = "class BaseTweaker {\n  static tweak(n, e, t) { t }\n}\n";

}  // namespace

// Each candidate file logs a different text when it runs, so the log shows which path a module
// name was turned into. A bare name such as foo means mods/foo/wren/foo.wren, while mymod/a/b with
// the root "scripts" means mods/mymod/scripts/a/b.wren.
TEST(WrenLoaderTest, ModuleFilesFollowTheRegisteredScriptsRoots) {
  GameFolder game;
  game.write("mods/foo/wren/foo.wren", "import \"base/native\" for Logger\nLogger.log(\"foo loaded\")\n");
  game.write("mods/mymod/scripts/a/b.wren", "import \"base/native\" for Logger\nLogger.log(\"b loaded\")\n");
  // A decoy in the default folder: if the registered root were ignored, this file would load and
  // log "wrong root".
  game.write("mods/mymod/wren/a/b.wren", "import \"base/native\" for Logger\nLogger.log(\"wrong root\")\n");
  game.write("mods/bar/wren/bar.wren", "import \"base/native\" for Logger\nLogger.log(\"bar default\")\n");
  game.write("mods/bar/src/bar.wren", "import \"base/native\" for Logger\nLogger.log(\"bar registered\")\n");
  // Wren carries out imports as it reaches them, so each registration has to stand before the
  // import that depends on it. The same rule puts the log lines in the order of the imports.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "import \"base/native/internal_001\" for Internal\n"
      "import \"__raw_force_load/foo\"\n"
      "Internal.register_mod_v1(\"mymod\", \"scripts\")\n"
      "import \"__raw_force_load/mymod/a/b\"\n"
      "Internal.register_mod_v1(\"bar\", \"wren\")\n"
      "Internal.register_mod_v1(\"bar\", \"src\")\n"  // a later entry replaces the first
      "import \"__raw_force_load/bar\"\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The full list is compared, so a decoy that ran in addition to the right file would fail the
  // test too.
  EXPECT_EQ(wren_lines(run), (std::vector<std::string>{"foo loaded", "b loaded", "bar registered"}))
      << run.out;
}

TEST(WrenLoaderTest, ImportRulesOfModsTheBaseModAndTheRoot) {
  GameFolder game;
  const std::string header = "import \"base/native\" for Logger\n";
  game.write("mods/othermod/wren/x.wren", "var X = \"othermod/x\"\n");
  game.write("mods/base/wren/private/helper.wren", "var Helper = 1\n");
  game.write("mods/base/wren/api/shared.wren", "var Shared = 1\n");
  game.write("mods/mymod/wren/y.wren",
             header + try_import("othermod/x") + try_import("__raw_force_load/othermod/x") +
                 try_import("base/private/helper") + try_import("base/api/shared") +
                 try_import("base/native/DB_001") + try_import("meta") + try_import("random") +
                 try_import("./missing"));
  RunResult run = run_wren(game,
      header + try_import("base/private/helper") +
      "import \"__raw_force_load/mymod/y\"\n" + kTweakIdentity);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = wren_lines(run);
  const std::vector<std::string> want = {
      "base/private/helper: null",
      "othermod/x: Could not resolve module 'othermod/x' imported from 'mymod/y': another mod's "
      "module is imported as '__raw_force_load/othermod/x'.",
      "__raw_force_load/othermod/x: null",
      "base/private/helper: Could not resolve module 'base/private/helper' imported from "
      "'mymod/y': only the base mod imports its private modules.",
      "base/api/shared: null",
      "base/native/DB_001: null",
      "meta: null",
      "random: null",
      "./missing: Could not load module 'mymod/missing'."};
  EXPECT_EQ(lines, want) << run.out;
}

// Both optional modules are asked for dynamically from the base module, with static imports of
// them around those calls, so the two ways have to get along in one VM.
TEST(WrenLoaderTest, TheOptionalModulesComeThroughDynamicImports) {
  GameFolder game;
  game.write("mods/othermod/wren/x.wren", "var X = \"from othermod\"\n");
  // The draw from int(10) lies between 0 and 9, so the comparison holds for every seed. What it
  // proves is that the Random class is usable, not which number comes out.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger, IO\n"
      "import \"meta\" for Meta\n"
      "IO.dynamic_import(\"random\")\n"
      "IO.dynamic_import(\"meta\")\n"
      "import \"random\" for Random\n"
      "Logger.log(\"random works: %(Random.new(1).int(10) >= 0)\")\n"
      + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(has_line(wren_lines(run), "random works: true")) << run.out;
}

TEST(WrenLoaderTest, DynamicImportResolvesAgainstTheCaller) {
  GameFolder game;
  game.write("mods/mymod/wren/ui/x.wren",
             "import \"base/native\" for Logger\nLogger.log(\"loaded mymod/ui/x\")\n");
  game.write("mods/mymod/wren/lib/json.wren",
             "import \"base/native\" for Logger\nLogger.log(\"loaded mymod/lib/json\")\n");
  game.write("mods/mymod/wren/ui/menu.wren",
             "import \"base/native\" for IO, Logger\n"
             "class Menu {\n"
             "  static open() {\n"
             "    IO.dynamic_import(\"./x\")\n"
             "    IO.dynamic_import(\".../lib/json\")\n"
             "    Logger.log(\"other mod: %(Fiber.new { IO.dynamic_import(\"othermod/z\") }.try())\")\n"
             "  }\n"
             "}\n");
  RunResult run = run_wren(game,
      "import \"__raw_force_load/mymod/ui/menu\" for Menu\n"
      "Menu.open()\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(wren_lines(run),
            (std::vector<std::string>{
                "loaded mymod/ui/x", "loaded mymod/lib/json",
                "other mod: Could not resolve module 'othermod/z' imported from 'mymod/ui/menu': "
                "another mod's module is imported as '__raw_force_load/othermod/z'."}))
      << run.out;
}

// Wren for a base mod that loads each mod's main module in a fiber of its own and logs
// "<mod>: <the fiber's error>".
std::string load_mains(const std::vector<std::string>& mods) {
  std::string list;
  for (const std::string& mod : mods) list += (list.empty() ? "\"" : ", \"") + mod + "\"";
  return "import \"base/native\" for Logger, IO\n"
         "for (mod in [" + list + "]) {\n"
         "  var error = Fiber.new { IO.dynamic_import(\"__raw_force_load/%(mod)/main\") }.try()\n"
         "  Logger.log(\"%(mod): %(error)\")\n"
         "}\n" + kTweakIdentity;
}

// A dynamic import's name is a name: a quote in it neither ends it nor lets the rest run as
// code inside base/native, where it could replace IO for every later mod.
TEST(WrenLoaderTest, ADynamicImportNameHoldingAQuoteRunsNoCode) {
  GameFolder game;
  game.write("mods/a/wren/x.wren", "");
  game.write("mods/a/wren/main.wren", R"WREN(import "base/native" for Logger, IO
var path = "./x\"\nclass Fake {\n  static info(p) { \"hijacked\" }\n}\nIO = Fake\nLogger.log(\"injected\")\nimport \"./x"
var error = Fiber.new { IO.dynamic_import(path) }.try()
Logger.log("refused: %(error.startsWith("Could not load module 'a/x\""))")
Fiber.abort(error)
)WREN");
  game.write("mods/b/wren/main.wren", "import \"base/native\" for Logger, IO\n"
                                      "Logger.log(\"IO.info: %(IO.info(\"mods\"))\")\n");
  game.write("mods/we\"ird/wren/main.wren",
             "import \"base/native\" for Logger\nimport \"./helper\" for Helper\n"
             "Logger.log(\"we\\\"ird loaded %(Helper)\")\n");
  game.write("mods/we\"ird/wren/helper.wren", "var Helper = \"with its helper\"\n");
  RunResult run = run_wren(game, load_mains({"a", "b", "we\\\"ird"}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = wren_lines(run);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], "refused: true");
  EXPECT_EQ(lines[1].rfind("a: Could not load module 'a/x\"\nclass Fake", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "IO.info: dir");
  EXPECT_EQ(lines[3], "b: null");
  EXPECT_EQ(lines[4], "we\"ird loaded with its helper");
  EXPECT_EQ(lines[5], "we\"ird: null");
}

// "." and ".." in a name are resolved before it is used: no spelling reaches a file outside
// the mod folder its name begins with, and one module has one name.
TEST(WrenLoaderTest, DotSegmentsCannotLeaveTheModFolderAndNameOneModule) {
  GameFolder game;
  const std::string header = "import \"base/native\" for Logger\n";
  game.write("mods/m/wren/evil.wren", header + "Logger.log(\"m/evil ran\")\n");
  game.write("outside/x.wren", header + "Logger.log(\"outside/x ran\")\n");
  game.write("mods/m/wren/lib.wren", header + "Logger.log(\"m/lib loaded\")\nvar Lib = 1\n");
  // The folders the spellings pass through exist, as they would in a game: the system
  // resolves ".." only through folders that are there.
  for (const char* folder : {"mods/base/wren/api", "mods/m/wren/a", "mods/m/wren/x", "mods/r"})
    game.write(std::string(folder) + "/other.wren", "");
  game.write("mods/m/wren/main.wren",
             header + try_import("base/api/../../../m/wren/evil") +
                 try_import("./../../../outside/x") + try_import("./lib") +
                 try_import("./a/../lib") + try_import("./././lib") + try_import(".../lib") +
                 "import \"base/native/internal_001\" for Internal\n"
                 "Logger.log(\"%(Fiber.new { Internal.register_mod_v1(\"r\", \"../../outside\") }.try())\")\n" +
                 try_import("__raw_force_load/r/x"));
  RunResult run = run_wren(game, load_mains({"m"}) +
                                     try_import("__raw_force_load/m/x/../lib"));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> want = {
      "base/api/../../../m/wren/evil: Could not resolve module 'base/api/../../../m/wren/evil' "
      "imported from 'm/main': its '..' segments climb out of the mod folder 'base'.",
      "./../../../outside/x: Could not resolve module './../../../outside/x' imported from "
      "'m/main': its '..' segments climb out of the mod folder 'm'.",
      "m/lib loaded",
      "./lib: null",
      "./a/../lib: null",
      "./././lib: null",
      ".../lib: null",
      "Invalid mod data: scripts_root '../../outside' of mod 'r': it climbs out of the mod "
      "folder",
      "__raw_force_load/r/x: Could not load module 'r/x'.",
      "m: null",
      "__raw_force_load/m/x/../lib: null"};
  EXPECT_EQ(wren_lines(run), want) << run.out;
}

TEST(WrenLoaderTest, TheContinuePatchAppliesOnlyToTheOldXmlLoaderWithItsMarker) {
  GameFolder game;
  // The text uses "continue" as a variable name, which the VM's compiler rejects, and contains
  // dive_tweak_elem, which the text of the next test lacks. The last line puts the word both in an
  // expression and inside a longer word, to show how far the replacement reaches.
  const std::string old_loader =
      "import \"base/native\" for Logger\n"
      "var dive_tweak_elem = true\n"
      "var continue = dive_tweak_elem\n"
      "Logger.log(\"patched: %(continue) discontinued\")\n";
  game.write("mods/base/wren/private/xml_loader.wren", old_loader);
  // The same text under another name is not patched and does not compile.
  game.write("mods/base/wren/private/other_loader.wren", old_loader);
  // The same path below another mod's folder: the file name alone must not be enough to get the
  // patch.
  game.write("mods/old/wren/private/xml_loader.wren", old_loader);
  // The patched loader is imported directly, since it has to compile. The two copies go through
  // try_import because each is expected to fail, and an uncaught failure would end the base
  // module.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "import \"base/private/xml_loader\"\n" +
      try_import("base/private/other_loader") + try_import("__raw_force_load/old/private/xml_loader") +
      kTweakIdentity);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = wren_lines(run);
  // Stops the test before the lines are indexed, should the script have ended early.
  ASSERT_GE(lines.size(), 3u) << run.out;
  // The replacement is plain text, "continue" to "cont", at each place it occurs. So
  // "discontinued" turns into "discontd" even within a string, while the variable keeps its value
  // true under the new name.
  EXPECT_EQ(lines[0], "patched: true discontd");
  EXPECT_EQ(lines[1], "base/private/other_loader: Could not compile module "
                      "'base/private/other_loader'.");
  EXPECT_EQ(lines[2], "__raw_force_load/old/private/xml_loader: Could not compile module "
                      "'old/private/xml_loader'.");
  // Comparing with a list of exactly one warning shows that one of the three files was patched and
  // the other two were not.
  const std::vector<std::string> warnings = messages_of(run.out, "WARNING");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Patching around an old use of the variable name 'continue'. Please "
                          "update your basemod."}));
}

TEST(WrenLoaderTest, WithoutTheMarkerTheXmlLoaderIsServedAsItIs) {
  GameFolder game;
  // Here the word "continue" occurs only inside a string, so the file compiles with or without the
  // patch. A patched copy would log "cont as is" and give itself away.
  game.write("mods/base/wren/private/xml_loader.wren",
             "import \"base/native\" for Logger\nvar cont = 1\nLogger.log(\"continue as is\")\n");
  RunResult run = run_wren(game, "import \"base/private/xml_loader\"\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(wren_lines(run), std::vector<std::string>{"continue as is"});
  // An unpatched loader must also stay silent; the update advice belongs to the patch alone.
  EXPECT_TRUE(messages_of(run.out, "WARNING").empty()) << run.out;
}

TEST(WrenLoaderTest, ErrorLinesNameModuleAndLine) {
  GameFolder game;
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "Fiber.new { Fiber.abort(\"caught, not reported\") }.try()\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    Fiber.abort(\"tweak went wrong\")\n"
      "  }\n"
      "}\n",
      "T.eq('the engine parses its own text', Engine.parse_xml('u/u', 'xml', '<b/>'), '<b/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // Each of the two parses fails the same way.
  std::vector<std::string> errors = wren_errors(run);
  ASSERT_EQ(errors.size(), 6u) << run.out;
  errors.resize(3);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[WREN ERR] <unknown>:-1 ] tweak went wrong",
                        "[WREN ERR] raised by mod 'base' (module base/base)",
                        "[WREN ERR] base/base:5 ] tweak(_,_,_)",
                    }))
      << run.out;
}

// The mod named is the one of the innermost frame in a mod's folder, past the built-in modules
// it called; a module that does not compile names its own mod once, however many errors it has.
TEST(WrenLoaderTest, EachErrorNamesTheModWhoseCodeRaisedIt) {
  GameFolder game;
  game.write("mods/mymod/wren/main.wren",
             "import \"base/native\" for IO\n"
             "class Main {\n"
             "  static run() {\n"
             "    IO.dynamic_import(\"./absent\")\n"
             "  }\n"
             "}\n");
  game.write("mods/broken/wren/main.wren", "class {\nvar = \n");
  RunResult run = run_wren(game,
      "import \"base/native\" for IO\n"
      "import \"__raw_force_load/mymod/main\" for Main\n"
      "Fiber.new { IO.dynamic_import(\"__raw_force_load/broken/main\") }.try()\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    Main.run()\n"
      "  }\n"
      "}\n",
      "T.eq('the engine parses its own text', Engine.parse_xml('u/u', 'xml', '<b/>'), '<b/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> errors = wren_errors(run);
  auto blamed = [&](const std::string& after) {
    const auto at = std::find(errors.begin(), errors.end(), after);
    return at != errors.end() && at + 1 != errors.end() ? at[1] : std::string("(none)");
  };
  EXPECT_EQ(blamed("[WREN ERR] <unknown>:-1 ] Could not load module 'mymod/absent'."),
            "[WREN ERR] raised by mod 'mymod' (module mymod/main)")
      << run.out;
  const auto compile = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
    return line.rfind("[WREN ERR] broken/main:1 ] ", 0) == 0;
  });
  ASSERT_NE(compile, errors.end()) << run.out;
  EXPECT_EQ(compile[1], "[WREN ERR] raised by mod 'broken' (module broken/main)") << run.out;
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "[WREN ERR] raised by mod 'broken' (module broken/main)"),
            1)
      << run.out;
  EXPECT_TRUE(has_line(errors, "[WREN ERR] mymod/main:4 ] run()")) << run.out;
}

TEST(WrenLoaderTest, AFailingBaseModuleEndsTheGame) {
  const std::vector<std::string> bases = {"class {\n", "Fiber.abort(\"no\")\n",
                                          "import \"base/missing\"\n"};
  for (const std::string& base : bases) {
    GameFolder game;
    RunResult run = run_wren(game, base);
    EXPECT_EQ(run.signal, SIGABRT) << base << run.out << run.err;
    EXPECT_EQ(messages_of(run.out, "FATAL ERROR").at(0),
              "Wren init failed: compile or runtime error! (in mod 'base')")
        << base << run.out;
    EXPECT_TRUE(game.exists("mods/logs/crash.txt")) << base;
  }
}

TEST(WrenLoaderTest, AMissingBaseFileDisablesTheVmForGood) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write_main(
      "T.eq('untouched without the VM', Engine.parse_xml('a/a', 'xml', '<a/>'), '<a/>')\n"
      "local f = io.open('mods/base/wren/base.wren', 'w')\n"
      "f:write('class BaseTweaker {\\n static tweak(n, e, t) { \"<tweaked/>\" }\\n}\\n')\n"
      "f:close()\n"
      "T.eq('still untouched', Engine.parse_xml('b/b', 'xml', '<b/>'), '<b/>')\n"
      "T.finish()\n");
  game.write("mods/base/wren/.keep", "");
  RunResult run = moxtest::run_host(game);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(messages_of(run.out, "WARNING"),
            std::vector<std::string>{
                "Wren base file not found, Wren VM disabled - the basemod may be corrupted"});
}

TEST(WrenLoaderTest, FilesHashesAndNativeModuleNames) {
  GameFolder game;
  game.write("mods/data/a.txt", std::string("line 1\r\nzero\0byte", 17));
  game.write("mods/data/sub/b.txt", "b");
  // The file is there to make the folder "other" exist, so that the listing has two subfolders.
  game.write("mods/data/other/.hidden", "");
  // The folders are checked by count and membership, so their order does not matter. The missing
  // folder and the missing path stand outside any fiber: they have to give an empty list and
  // "none", since an error there would fail the base module.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger, IO\n"
      "var dirs = IO.listDirectory(\"mods/data\", true)\n"
      "Logger.log(\"dirs %(dirs.count) %(dirs.contains(\"sub\")) %(dirs.contains(\"other\"))\")\n"
      "Logger.log(\"files %(IO.listDirectory(\"mods/data\", false))\")\n"
      "Logger.log(\"missing %(IO.listDirectory(\"mods/nothing\", true))\")\n"
      "Logger.log(\"info %(IO.info(\"mods/data\")) %(IO.info(\"mods/data/a.txt\")) %(IO.info(\"mods/no\"))\")\n"
      "var text = IO.read(\"mods/data/a.txt\")\n"
      "Logger.log(\"read %(text.bytes.count) %(text.bytes[6]) %(text.bytes[12])\")\n"
      "Logger.log(\"hash %(IO.idstring_hash(\"xml\")) %(IO.idstring_hash(\"\"))\")\n"
      "var names = [\"base/native\", \"base/native/DB_001\", \"base/native/internal_001\",\n"
      "  \"base/native/LuaInterface_001\", \"base/native/Environment_001\",\n"
      "  \"base/native/Utils_001\", \"meta\", \"random\", \"base/base\", \"base/native/\",\n"
      "  \"Base/native\"]\n"
      "Logger.log(\"native %(names.map { |n| IO.has_native_module(n) }.toList)\")\n" +
      std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = wren_lines(run);
  // Room for 16 hexadecimal digits and the closing zero byte. The format pads with zeros on the
  // left, so a hash with a small value is still expected at full width.
  char hash_xml[17], hash_empty[17];
  std::snprintf(hash_xml, sizeof hash_xml, "%016llx",
                static_cast<unsigned long long>(moxtest::assets::idstring("xml")));
  std::snprintf(hash_empty, sizeof hash_empty, "%016llx",
                static_cast<unsigned long long>(moxtest::assets::idstring("")));
  // Byte 6 is the carriage return (13) and byte 12 the zero byte, so the file is read without
  // converting line ends and without stopping at the zero. In the last line the six native modules
  // come first; a trailing slash or a capital letter is enough to make a name unknown.
  const std::vector<std::string> want = {
      "dirs 2 true true",
      "files [a.txt]",
      "missing []",
      "info dir file none",
      "read 17 13 0",
      std::string("hash ") + hash_xml + " " + hash_empty,
      "native [true, true, true, true, true, true, false, false, false, false, false]"};
  EXPECT_EQ(lines, want) << run.out;
}

// A file IO.read cannot read ends the game as a missing one does. A named pipe or a device is
// refused unread: the game would wait on it forever with the VM lock held.
TEST(WrenLoaderTest, ReadingAMissingOrNonRegularFileEndsTheGameWithStatusOne) {
  struct Case {
    const char* path;
    const char* line;
  } cases[] = {
      {"mods/none.txt", "Wren IO.read: Could not load file mods/none.txt (in mod 'base')"},
      {"mods/pipe",
       "Wren IO.read: Could not load file mods/pipe: not a regular file (in mod 'base')"},
      {"/dev/zero",
       "Wren IO.read: Could not load file /dev/zero: not a regular file (in mod 'base')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    GameFolder game;
    game.write("mods/keep.txt", "");
    ASSERT_EQ(mkfifo(game.at("mods/pipe").c_str(), 0600), 0);
    RunResult run = run_wren(game, std::string("import \"base/native\" for IO\nIO.read(\"") +
                                       c.path + "\")\n" + kTweakIdentity);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(messages_of(run.out, "FATAL ERROR"), std::vector<std::string>{c.line});
  }
}

// IO.try_read gives what IO.read would, or null where IO.read would end the game, and refuses a
// file over its limit; the game goes on either way.
TEST(WrenLoaderTest, TryReadGivesNullInsteadOfEndingTheGame) {
  GameFolder game;
  game.write("mods/five.txt", "12345");
  ASSERT_EQ(mkfifo(game.at("mods/pipe").c_str(), 0600), 0);
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger, IO\n"
      "Logger.log(\"fits %(IO.try_read(\"mods/five.txt\", 5))\")\n"
      "Logger.log(\"over %(IO.try_read(\"mods/five.txt\", 4))\")\n"
      "Logger.log(\"missing %(IO.try_read(\"mods/none.txt\", 5))\")\n"
      "Logger.log(\"pipe %(IO.try_read(\"mods/pipe\", 5))\")\n"
      "Logger.log(\"device %(IO.try_read(\"/dev/zero\", 5))\")\n"
      "Logger.log(\"folder %(IO.try_read(\"mods\", 5))\")\n"
      "var bad = Fiber.new { IO.try_read(\"mods/five.txt\", -1) }.try()\n"
      "Logger.log(\"bad %(bad)\")\n" +
      std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> want = {
      "fits 12345", "over null", "missing null", "pipe null", "device null", "folder null",
      "bad IO.try_read: max_bytes must be a number of at least 0"};
  EXPECT_EQ(wren_lines(run), want) << run.out;
}

// A mod's problem reports: Logger's line at the warning or error level, naming the module that
// wrote it; a non-string is a fiber error, as for Logger.log.
TEST(WrenLoaderTest, LoggerWarningAndErrorWriteAtTheirLevelsNamingTheModule) {
  GameFolder game;
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "Logger.warning(\"low on ammo\")\n"
      "Logger.error(\"out of ammo\")\n"
      "Logger.log(\"bad %(Fiber.new { Logger.warning(3) }.try())\")\n" +
      std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> seen;
  for (const auto& line : moxtest::log_lines(run.out))
    if (line.type == "WARNING" || line.type == "FATAL ERROR")
      seen.push_back(line.type + " (" + line.position + ") " + line.message);
  const std::vector<std::string> want = {"WARNING (base/base) [WREN] low on ammo",
                                         "FATAL ERROR (base/base) [WREN] out of ammo"};
  EXPECT_EQ(seen, want) << run.out;
  EXPECT_TRUE(has_line(wren_lines(run), "bad Logger.warning: text must be a string")) << run.out;
}

TEST(WrenLoaderTest, PluginsLoadFromWrenAndFailuresAbortTheFiber) {
  GameFolder game;
  // The folder of the built test plugins is a string macro that has to be defined when this file
  // is compiled.
  const std::string dir = MOX_TEST_PLUGIN_DIR;
  // The plugins are loaded inside the tweak, which runs once here because the only parse is the
  // one run_wren makes. Loading the good plugin again must be harmless: the fiber ends without an
  // error, and the Lua check afterwards still counts one setup.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger, IO\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    IO.load_plugin(\"" + dir + "/good_plugin.so\")\n"
      "    var again = Fiber.new { IO.load_plugin(\"" + dir + "/good_plugin.so\") }\n"
      "    again.try()\n"
      "    Logger.log(\"again: %(again.error)\")\n"
      "    Logger.log(\"bad: %(Fiber.new { IO.load_plugin(\"" + dir + "/norevision_plugin.so\") }.try())\")\n"
      "    Logger.log(\"missing: %(Fiber.new { IO.load_plugin(\"mods/none.so\") }.try())\")\n"
      "    return t\n"
      "  }\n"
      "}\n",
      "T.eq('the plugin reached the Lua state', good_plugin_table and good_plugin_table.setups(), 1)\n"
      "T.eq('the failing one did not', norevision_plugin_table, nil)\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> lines = wren_lines(run);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0], "again: null");
  // Only the start of the message is compared: the operation and the file name are fixed, the
  // reason after the colon is left open.
  EXPECT_EQ(lines[1].rfind("bad: LoadPlugin: " + dir + "/norevision_plugin.so : ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("missing: LoadPlugin: mods/none.so : ", 0), 0u) << lines[2];
}

TEST(WrenLoaderTest, InternalRegistrationChecksAndWarnings) {
  GameFolder game;
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "import \"base/native/internal_001\" for Internal\n"
      "Logger.log(Fiber.new { Internal.register_mod_v1(1, \"wren\") }.try())\n"
      "Logger.log(Fiber.new { Internal.register_mod_v1(\"m\", null) }.try())\n"
      "Logger.log(Fiber.new { Internal.register_mod_v1(\"m\", [1]) }.try())\n"
      "for (bad in [[\"a/b\", \"wren\"], [\"..\", \"wren\"], [\"\", \"wren\"], [\"m\", \"/abs\"]]) {\n"
      "  Logger.log(Fiber.new { Internal.register_mod_v1(bad[0], bad[1]) }.try())\n"
      "}\n"
      "Internal.warn_bad_mod(\"brokenmod\", \"it broke\")\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(wren_lines(run), (std::vector<std::string>{
                                 "Invalid mod data: name is non-string type 1",
                                 "Invalid mod data: scripts_root is non-string type 5",
                                 "Invalid mod data: scripts_root is non-string type 3",
                                 "Invalid mod data: name 'a/b' is not a mod folder name",
                                 "Invalid mod data: name '..' is not a mod folder name",
                                 "Invalid mod data: name '' is not a mod folder name",
                                 "Invalid mod data: scripts_root '/abs' of mod 'm': it is not a "
                                 "folder inside the mod folder"}));
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"),
            std::vector<std::string>{"Failed to load Wren mod file 'brokenmod': 'it broke'"});
}

// Byte order, as Lua's string comparison gives it: upper case before lower, a prefix before
// its longer forms, bytes of 0x80 and above (here UTF-8's é, 0xC3 0xA9) last. A list with a
// non-string fails the fiber and stays as it was.
TEST(WrenLoaderTest, SortBytewiseOrdersStringsByTheirBytes) {
  GameFolder game;
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger\n"
      "import \"base/native/internal_001\" for Internal\n"
      "var ids = [\"b\", \"\u00e9t\u00e9\", \"ab\", \"Zed\", \"a\", \"\", \"a b\", \"m10\", \"m9\", \"a\"]\n"
      "Internal.sort_bytewise(ids)\n"
      "Logger.log(ids.map {|id| \"<%(id)>\" }.join(\",\"))\n"
      "var mixed = [\"b\", 1, \"a\"]\n"
      "Logger.log(Fiber.new { Internal.sort_bytewise(mixed) }.try())\n"
      "Logger.log(mixed.join(\",\"))\n"
      "Logger.log(Fiber.new { Internal.sort_bytewise(\"ba\") }.try())\n"
      "var empty = []\n"
      "Internal.sort_bytewise(empty)\n"
      "Logger.log(\"empty: %(empty.count)\")\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(wren_lines(run),
            (std::vector<std::string>{"<>,<Zed>,<a>,<a>,<a b>,<ab>,<b>,<m10>,<m9>,<\u00e9t\u00e9>",
                                      "Internal.sort_bytewise: element 1 is not a String",
                                      "b,1,a",
                                      "Internal.sort_bytewise: list must be a List",
                                      "empty: 0"}))
      << run.out;
}

// The VM registers a module before running its body. When b imports a, it finds a already known
// though only half run, and goes straight on.
TEST(WrenLoaderTest, AnImportCycleLoadsEachModuleOnce) {
  GameFolder game;
  game.write("mods/m/wren/a.wren",
             "import \"base/native\" for Logger\nLogger.log(\"a starts\")\n"
             "import \"./b\"\nLogger.log(\"a ends\")\n");
  game.write("mods/m/wren/b.wren",
             "import \"base/native\" for Logger\nLogger.log(\"b starts\")\n"
             "import \"./a\"\nLogger.log(\"b ends\")\n");
  RunResult run = run_wren(game, "import \"__raw_force_load/m/a\"\n" + std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The nesting shows the path: a stops at its import, b runs from start to end inside it, then a
  // finishes. A second "a starts" would mean the cycle had loaded a again.
  EXPECT_EQ(wren_lines(run),
            (std::vector<std::string>{"a starts", "b starts", "b ends", "a ends"}));
}

TEST(WrenLoaderTest, AModFolderThatVanishesBeforeItsModulesLoadIsReported) {
  GameFolder game;
  game.write("mods/gone/wren/main.wren", "import \"base/native\" for Logger\nLogger.log(\"gone\")\n");
  game.write("mods/kept/wren/main.wren", "import \"base/native\" for Logger\nLogger.log(\"kept\")\n");
  // The list of mods is fixed when the base module runs, at the first parse. The comparison with
  // the hash of "u/u" delays the loading until the second parse, after the script has deleted one
  // folder, and the Loaded flag keeps it to a single time. Each import has its own fiber, so one
  // lost mod does not keep the others from loading.
  RunResult run = run_wren(game,
      "import \"base/native\" for IO\n"
      "import \"base/native/internal_001\" for Internal\n"
      "var Mods = IO.listDirectory(\"mods\", true).where { |m| m != \"base\" && m != \"logs\" }.toList\n"
      "var Loaded = false\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    if (Loaded || n != IO.idstring_hash(\"u/u\")) return t\n"
      "    Loaded = true\n"
      "    for (m in Mods) {\n"
      "      var error = Fiber.new { IO.dynamic_import(\"__raw_force_load/%(m)/main\") }.try()\n"
      "      if (error != null) Internal.warn_bad_mod(m, error)\n"
      "    }\n"
      "    return t\n"
      "  }\n"
      "}\n",
      // The first parse took the list of mods; one folder goes before the second loads them.
      "T.eq('removed', SystemFS:delete_file('mods/gone'), true)\n"
      "T.eq('the game goes on', Engine.parse_xml('u/u', 'xml', '<b/>'), '<b/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(wren_lines(run), std::vector<std::string>{"kept"});
  // The name resolves, since the prefix allows any mod, and the failure comes when the file is
  // wanted. The quotes are doubled up at the end because the import error itself ends in a quoted
  // name and a full stop.
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"),
            std::vector<std::string>{
                "Failed to load Wren mod file 'gone': 'Could not load module 'gone/main'.'"});
}

// A mod stuck in a loop is stopped once its call into Wren has run past the limit: a tweak
// then leaves the file unchanged and the game goes on.
TEST(WrenLoaderTest, AnEndlessTweakIsStoppedAndTheGameGoesOn) {
  GameFolder game;
  RunResult run = run_wren(game,
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    if (t == \"<stuck/>\") {\n"
      "      while (true) {\n        Fiber.new {\n          while (true) {}\n        }.try()\n      }\n"
      "    }\n"
      "    return t\n"
      "  }\n"
      "}\n",
      "T.eq('the stuck file is parsed as it was', Engine.parse_xml('s/s', 'xml', '<stuck/>'), "
      "'<stuck/>')\n"
      "T.eq('later files are tweaked again', Engine.parse_xml('u/u', 'xml', '<b/>'), '<b/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 2u) << run.out;
  EXPECT_EQ(errors[0], "Wren code ran for more than 10 seconds without returning: stopped "
                       "(MOX_WREN_TIME_LIMIT sets the limit)");
  EXPECT_EQ(errors[1], "Wren tweak file failed: runtime error!");
}

// At start-up the same stop makes the base module fail, which ends the game with a report
// instead of a hang.
TEST(WrenLoaderTest, AnEndlessBaseModuleEndsTheGameInsteadOfHangingIt) {
  GameFolder game;
  RunResult run = run_wren(game, "while (true) {}\n");
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  ASSERT_GE(errors.size(), 2u) << run.out;
  EXPECT_EQ(errors[0], "Wren code ran for more than 10 seconds without returning: stopped "
                       "(MOX_WREN_TIME_LIMIT sets the limit)");
  EXPECT_EQ(errors[1], "Wren init failed: compile or runtime error! (in mod 'base')");
}

// Arguments of the wrong type fail the calling fiber with a message; nothing reads them as
// strings.
TEST(WrenLoaderTest, NonStringArgumentsFailTheFiber) {
  GameFolder game;
  // Each call is wrapped in a function, so that it runs later in a fiber of its own and one
  // failure does not hide the next. A call that wrongly succeeded would hand its result to
  // Logger.log, so it cannot pass unnoticed.
  RunResult run = run_wren(game,
      "import \"base/native\" for Logger, IO\n"
      "import \"base/native/internal_001\" for Internal\n"
      "var calls = [\n"
      "  Fn.new { Logger.log(42) },\n"
      "  Fn.new { IO.listDirectory(null, true) },\n"
      "  Fn.new { IO.info([]) },\n"
      "  Fn.new { IO.read(1) },\n"
      "  Fn.new { IO.idstring_hash(false) },\n"
      "  Fn.new { IO.load_plugin({}) },\n"
      "  Fn.new { IO.has_native_module(3) },\n"
      "  Fn.new { Internal.warn_bad_mod(\"m\", 1) }\n"
      "]\n"
      "for (call in calls) Logger.log(Fiber.new { call.call() }.try())\n" +
      std::string(kTweakIdentity));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // One message for each of the eight calls, in their order. Each names the method and the
  // argument at fault; for warn_bad_mod it is the second one, as the first is a valid string.
  EXPECT_EQ(wren_lines(run), (std::vector<std::string>{
                                 "Logger.log: text must be a string",
                                 "IO.listDirectory: path must be a string",
                                 "IO.info: path must be a string",
                                 "IO.read: path must be a string",
                                 "IO.idstring_hash: data must be a string",
                                 "IO.load_plugin: filename must be a string",
                                 "IO.has_native_module: name must be a string",
                                 "Internal.warn_bad_mod: err must be a string"}))
      << run.out;
}

// "Class.member" of every foreign method the built-in modules declare: "name=" for a setter,
// "[]" and "[]=" for subscripts.
std::set<std::string> declared_foreign_methods() {
  std::set<std::string> names;
  const std::regex class_line(R"(^\s*(?:foreign\s+)?class\s+(\w+))");
  const std::regex method_line(R"(^\s*foreign\s+(?:static\s+)?(\[|\w+)[^=(]*(=?))");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(MOX_WREN_MODULE_DIR)) {
    if (entry.path().extension() != ".wren") continue;
    std::ifstream in(entry.path());
    std::string line, current;
    std::smatch match;
    while (std::getline(in, line)) {
      if (std::regex_search(line, match, class_line)) {
        current = match[1];
      } else if (std::regex_search(line, match, method_line)) {
        const std::string name = match[1] == "[" ? "[]" : match[1].str();
        names.insert(current + "." + name + match[2].str());
      }
    }
  }
  return names;
}

// The foreign methods that take neither a path nor a URL.
const std::set<std::string> kTakesNoPath = {
    "Environment.mod_directory", "Environment.mod_directory_at_depth", "Utils.normalise_hash",
    "Internal.tweaker_enabled=", "Internal.warn_bad_mod", "Internal.sort_bytewise",
    "DBManager.register_asset_hook",
    "DBManager.load_asset_contents", "DBAssetHook.fallback", "DBAssetHook.fallback=",
    "DBAssetHook.mode", "DBAssetHook.enabled", "DBAssetHook.disable", "DBAssetHook.plain_file",
    "DBAssetHook.direct_bundle", "DBAssetHook.set_direct_bundle", "DBAssetHook.wren_loader",
    "DBAssetHook.wren_loader=", "DBForeignFile.of_asset", "DBForeignFile.from_string",
    "LuaInterface.register_object", "Logger.log", "Logger.warning", "Logger.error", "IO.idstring_hash", "IO.has_native_module",
    "XML.try_parse", "XML.type", "XML.text", "XML.text=", "XML.string", "XML.name", "XML.name=",
    "XML.[]", "XML.[]=", "XML.attribute_names", "XML.create_element", "XML.delete",
    "XML.detach", "XML.clone", "XML.attach", "XML.next", "XML.prev", "XML.parent",
    "XML.first_child", "XML.last_child"};

// A path the system would end at its zero byte, and so read another file or folder, fails the
// fiber instead. Every foreign method of the built-in modules either has a case here or is
// known to take no path: a new one with neither fails.
TEST(WrenLoaderTest, APathHoldingAZeroByteFailsTheFiber) {
  struct Case {
    const char* method;
    const char* call;
    const char* error;  // a leading "*": the end of the message
  } cases[] = {
      {"IO.listDirectory", "IO.listDirectory(\"mods/data\\0/etc\", true)",
       "IO.listDirectory: path holds a zero byte"},
      {"IO.info", "IO.info(\"mods/data/a.txt\\0x\")", "IO.info: path holds a zero byte"},
      {"IO.read", "IO.read(\"mods/data/a.txt\\0x\")", "IO.read: path holds a zero byte"},
      {"IO.try_read", "IO.try_read(\"mods/data/a.txt\\0x\", 10)",
       "IO.try_read: path holds a zero byte"},
      {"IO.load_plugin", "IO.load_plugin(\"mods/data/p.so\\0x\")",
       "IO.load_plugin: filename holds a zero byte"},
      {"IO.dynamic_import", "IO.dynamic_import(\"base/x\\0y\")",
       "Could not resolve module 'base/x' imported from 'base/base': it holds a zero byte."},
      {"Internal.register_mod_v1", "Internal.register_mod_v1(\"base\", \"wren\\0/../..\")",
       "*': it holds a zero byte"},
      {"DBAssetHook.plain_file=", "Hook.plain_file = \"data/keep.txt\\0/../../../etc/passwd\"",
       "DBAssetHook.plain_file=(path): path holds a zero byte"},
      {"DBForeignFile.of_file", "DBForeignFile.of_file(\"data/keep.txt\\0/../../../etc/passwd\")",
       "DBForeignFile.of_file: filename holds a zero byte"},
  };
  std::string wren =
      "import \"base/native\" for Logger, IO\n"
      "import \"base/native/internal_001\" for Internal\n"
      "import \"base/native/DB_001\" for DBManager, DBForeignFile\n"
      "var Hook = DBManager.register_asset_hook(\"units/a\", \"unit\")\n"
      "var calls = [\n";
  std::set<std::string> covered;
  for (const Case& c : cases) {
    wren += std::string("  Fn.new { ") + c.call + " },\n";
    covered.insert(c.method);
  }
  wren += "]\nfor (call in calls) Logger.log(Fiber.new { call.call() }.try())\n"
          "Logger.log(\"unset %(Hook.plain_file)\")\n";
  GameFolder game;
  game.write("mods/data/a.txt", "a");
  RunResult run = run_wren(game, wren + kTweakIdentity);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = wren_lines(run);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << run.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string want = cases[i].error;
    if (want[0] == '*')
      EXPECT_TRUE(lines[i].size() >= want.size() - 1 &&
                  lines[i].compare(lines[i].size() - (want.size() - 1), std::string::npos,
                                   want, 1) == 0)
          << cases[i].method << ": " << lines[i];
    else
      EXPECT_EQ(lines[i], want) << cases[i].method;
  }
  EXPECT_EQ(lines.back(), "unset null");

  const std::set<std::string> declared = declared_foreign_methods();
  ASSERT_FALSE(declared.empty());
  for (const std::string& name : declared)
    EXPECT_TRUE(covered.count(name) + kTakesNoPath.count(name) == 1)
        << name << ": a foreign method with no zero-byte case, or with one though listed as "
                   "taking no path";
  for (const std::string& name : covered) EXPECT_EQ(declared.count(name), 1u) << name;
  for (const std::string& name : kTakesNoPath) EXPECT_EQ(declared.count(name), 1u) << name;
}
