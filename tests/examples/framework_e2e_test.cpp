// End to end: the example mod framework (examples/base) as the base mod of a game folder, with
// small mods written per test: the load order from mod.txt, refused and broken mods, the
// error overlay, and the Wren side's mod loading and tweak registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "example_support.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() { moxtest::examples::install_framework(game); }

  void mod(const std::string& id, const std::string& metadata, const std::string& lua = "") {
    game.write("mods/" + id + "/mod.txt", metadata);
    if (!lua.empty()) game.write("mods/" + id + "/main.lua", lua);
  }

  RunResult run(const std::string& main = "T.done()\n") {
    game.write_main(main);
    RunOptions options;
    options.frames = 1;
    RunResult result = moxtest::run_host(game, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
  }

  // The messages of log() lines that start with "[<tag>] ", without that prefix.
  static std::vector<std::string> tagged(const RunResult& result, const std::string& tag) {
    std::vector<std::string> lines;
    const std::string prefix = "[" + tag + "] ";
    for (const auto& message : messages_of(result.out, "Lua"))
      if (message.rfind(prefix, 0) == 0) lines.push_back(message.substr(prefix.size()));
    return lines;
  }

  // Wren's Logger lines ("[WREN] " + text).
  static std::vector<std::string> wren_lines(const RunResult& result) {
    std::vector<std::string> lines;
    for (const auto& message : messages_of(result.out, "Log"))
      if (message.rfind("[WREN] ", 0) == 0) lines.push_back(message.substr(7));
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  GameFolder game;
};

const char* const kSayHello = "local mod = ...\nmod.log('hello', mod.name, mod.version, mod.path)\n";

TEST_F(FrameworkTest, ModsLoadAfterTheirDependenciesOtherwiseByFolderName) {
  mod("alpha", "name: Alpha\nversion: 2.1\ndepends: gamma\n", kSayHello);
  mod("beta", "# comments and blank lines are skipped\n\nname: Beta\n", kSayHello);
  mod("gamma", "depends: beta, delta\n", kSayHello);
  mod("delta", "", kSayHello);
  // A folder without mod.txt is not a mod; one with only Wren or assets has no main.lua.
  game.write("mods/notamod/main.lua", "log('[notamod] ran')\n");
  mod("assets_only", "name: Assets\n");
  RunResult result = run();

  // Each mod's line is written while it loads, so their order in the log is the load order.
  std::vector<std::string> logged;
  for (const auto& message : messages_of(result.out, "Lua"))
    if (message.rfind("[base]", 0) != 0) logged.push_back(message);
  EXPECT_EQ(logged, (std::vector<std::string>{"[beta] hello Beta  mods/beta",
                                              "[delta] hello delta  mods/delta",
                                              "[gamma] hello gamma  mods/gamma",
                                              "[alpha] hello Alpha 2.1 mods/alpha"}))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "base"),
                  "5 mods loaded, in this order: beta, delta, gamma, alpha, assets_only"))
      << result.out;
}

TEST_F(FrameworkTest, MissingDependenciesAndCirclesAreReportedAndKeepOnlyTheirModsOut) {
  mod("needy", "depends: nowhere\n", kSayHello);
  mod("after_needy", "depends: needy\n", kSayHello);
  mod("egg", "depends: hen\n", kSayHello);
  mod("hen", "depends: egg\n", kSayHello);
  mod("fine", "", kSayHello);
  RunResult result = run();
  const auto base = tagged(result, "base");
  EXPECT_TRUE(has(base, "mod 'needy' is not loaded: needs 'nowhere', which is not installed"))
      << result.out;
  EXPECT_TRUE(has(base, "mod 'after_needy' is not loaded: needs 'needy', which is not loaded"))
      << result.out;
  EXPECT_TRUE(has(base, "mod 'egg' is not loaded: mods depend on each other in a circle: egg -> hen -> egg"))
      << result.out;
  EXPECT_TRUE(has(base, "mod 'hen' is not loaded: mods depend on each other in a circle: egg -> hen -> egg"))
      << result.out;
  EXPECT_TRUE(has(base, "1 mods loaded, in this order: fine")) << result.out;
  for (const char* refused : {"needy", "after_needy", "egg", "hen"})
    EXPECT_TRUE(tagged(result, refused).empty()) << refused << " ran:\n" << result.out;
}

TEST_F(FrameworkTest, BrokenModIsReportedWithFileAndLineAndTheOthersLoad) {
  mod("a_runtime", "", "local mod = ...\nerror('a_runtime is broken')\n");
  mod("b_syntax", "", "local mod = ...\nlocal x = = 1\n");
  mod("c_needs_broken", "depends: a_runtime\n", kSayHello);
  mod("d_fine", "", kSayHello);
  RunResult result = run();
  const auto base = tagged(result, "base");
  auto failure = [&](const std::string& id) {
    for (const auto& line : base)
      if (line.rfind("mod '" + id + "' failed: ", 0) == 0) return line;
    return std::string();
  };
  EXPECT_EQ(failure("a_runtime").rfind("mod 'a_runtime' failed: mods/a_runtime/main.lua:2: a_runtime is broken\n"
                                       "stack traceback:", 0), 0u)
      << result.out;
  EXPECT_EQ(failure("b_syntax"), "mod 'b_syntax' failed: mods/b_syntax/main.lua:2: unexpected symbol near '='")
      << result.out;
  EXPECT_TRUE(has(base, "mod 'c_needs_broken' is not loaded: needs 'a_runtime', which failed"))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "d_fine"), "hello d_fine  mods/d_fine")) << result.out;
  EXPECT_TRUE(has(base, "1 mods loaded, in this order: d_fine")) << result.out;
}

// A mod.txt that is a named pipe is reported, one that is a folder makes no mod, and the other
// mods load; the pipe is never opened, which would block the game until something wrote to it.
TEST_F(FrameworkTest, AModTxtThatIsNoRegularFileIsReportedAndTheOthersLoad) {
  mod("a_pipe", "", kSayHello);
  std::remove(game.at("mods/a_pipe/mod.txt").c_str());
  ASSERT_EQ(mkfifo(game.at("mods/a_pipe/mod.txt").c_str(), 0600), 0);
  mod("b_folder", "", kSayHello);
  std::remove(game.at("mods/b_folder/mod.txt").c_str());
  std::filesystem::create_directories(game.at("mods/b_folder/mod.txt"));
  mod("c_fine", "", kSayHello);
  RunResult result = run();
  const auto base = tagged(result, "base");
  EXPECT_TRUE(has(base, "mod 'a_pipe' is not loaded: mods/a_pipe/mod.txt: not a regular file"))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "c_fine"), "hello c_fine  mods/c_fine")) << result.out;
  EXPECT_TRUE(has(base, "1 mods loaded, in this order: c_fine")) << result.out;
  EXPECT_TRUE(tagged(result, "a_pipe").empty()) << result.out;
}

// A mod.txt over 64 KiB is refused unread, like one that is a device or a folder: one line
// each, and the other mods load. Exactly 64 KiB is still metadata.
TEST_F(FrameworkTest, AModTxtThatIsTooLargeOrNoFileSkipsThatModWithOneLine) {
  mod("a_big", "name: Big\n" + std::string(64 * 1024, '#'), kSayHello);
  mod("b_device", "", kSayHello);
  std::remove(game.at("mods/b_device/mod.txt").c_str());
  std::filesystem::create_symlink("/dev/zero", game.at("mods/b_device/mod.txt"));
  mod("c_folder", "", kSayHello);
  std::remove(game.at("mods/c_folder/mod.txt").c_str());
  std::filesystem::create_directories(game.at("mods/c_folder/mod.txt"));
  mod("d_limit", "name: Limit\n" + std::string(64 * 1024 - 12, '#'), kSayHello);
  mod("e_fine", "", kSayHello);
  // The Wren side reads the same files at the first XML parse and must skip the same mods.
  for (const char* id : {"a_big", "b_device", "c_folder", "d_limit", "e_fine"})
    game.write(std::string("mods/") + id + "/wren/main.wren", "var loaded = true\n");
  RunResult result = run("Engine.parse_xml('settings/other', 'xml', '<other/>')\nT.done()\n");
  EXPECT_TRUE(has(wren_lines(result), "[base] 2 Wren mods loaded, in this order: d_limit, e_fine"))
      << result.out;
  const auto base = tagged(result, "base");
  EXPECT_TRUE(has(base, "mod 'a_big' is not loaded: mods/a_big/mod.txt: File too large"))
      << result.out;
  EXPECT_TRUE(has(base, "mod 'b_device' is not loaded: mods/b_device/mod.txt: not a regular file"))
      << result.out;
  EXPECT_TRUE(has(base, "mod 'c_folder' is not loaded: mods/c_folder/mod.txt: Is a directory"))
      << result.out;
  EXPECT_TRUE(has(base, "2 mods loaded, in this order: d_limit, e_fine")) << result.out;
  for (const char* id : {"a_big", "b_device", "c_folder"}) {
    EXPECT_TRUE(tagged(result, id).empty()) << id << result.out;
    EXPECT_EQ(std::count_if(base.begin(), base.end(),
                            [&](const std::string& line) {
                              return line.find(std::string("'") + id + "'") != std::string::npos;
                            }),
              1)
        << id << result.out;
  }
}

// The folder is the id: an id: key that names another mod changes nothing but earns a warning,
// so each main.lua runs once.
TEST_F(FrameworkTest, AnIdKeyNeverChangesTheModsId) {
  mod("alpha", "id: beta\nname: Alpha\n", kSayHello);
  mod("beta", "id: beta\n", kSayHello);
  RunResult result = run();
  const auto base = tagged(result, "base");
  EXPECT_TRUE(has(base, "2 mods loaded, in this order: alpha, beta")) << result.out;
  EXPECT_EQ(tagged(result, "alpha"), std::vector<std::string>{"hello Alpha  mods/alpha"})
      << result.out;
  EXPECT_EQ(tagged(result, "beta"), std::vector<std::string>{"hello beta  mods/beta"})
      << result.out;
  EXPECT_TRUE(has(base, "mods/alpha/mod.txt:1: 'id: beta' ignored, the mod's id is its folder "
                        "name 'alpha'"))
      << result.out;
  EXPECT_EQ(base.size(), 4u) << result.out;
}

// Each of 10,000 mods depends on the next: the order is the chain reversed, with no stack
// overflow on the way.
TEST_F(FrameworkTest, ALongDependencyChainLoadsInOrder) {
  const int count = 10000;
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "m%05d", i);
    return std::string(text);
  };
  for (int i = 0; i < count; ++i)
    mod(name(i), i + 1 < count ? "depends: " + name(i + 1) + "\n" : "");
  RunResult result = run();
  std::string expected = std::to_string(count) + " mods loaded, in this order: ";
  for (int i = count - 1; i >= 0; --i) expected += name(i) + (i > 0 ? ", " : "");
  // Searched in the raw output: the log line is too long for messages_of's pattern matching.
  EXPECT_NE(result.out.find("[base] " + expected + "\n"), std::string::npos)
      << result.out.substr(0, 2000);
}

TEST_F(FrameworkTest, CaughtErrorsReachTheOverlayWhichLogsThem) {
  game.write("mods/fails.lua", "error('caught by the loader')\n");
  RunResult result = run(R"lua(
T.eq('forced protected calls', mox.ispcallforced(), true)
T.eq('the overlay is a function', type(NotifyErrorOverlay), 'function')
mox.vm.dofile('mods/fails.lua')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  const auto overlay = tagged(result, "error overlay");
  ASSERT_EQ(overlay.size(), 1u) << result.out;
  EXPECT_EQ(overlay[0].rfind("mods/fails.lua:1: caught by the loader", 0), 0u) << overlay[0];
}

// The engine parses one file that several Wren mods tweak and one that none tweaks.
const char* const kParse = R"lua(
local tweaked = Engine.parse_xml('settings/demo', 'xml', "<settings volume='1'/>")
T.eq('tweaked in load order', tweaked, '<settings volume="1" a="1" b="1+2" c="done" />\n')
local untouched = Engine.parse_xml('settings/other', 'xml', '<other/>')
T.eq('a file without tweaks', untouched, '<other/>')
T.done()
)lua";

TEST_F(FrameworkTest, WrenModsTweakInLoadOrderAndABrokenOneChangesNothing) {
  // w_second depends on w_first, so its tweak runs on w_first's result.
  mod("w_first", "");
  game.write("mods/w_first/wren/main.wren", R"(import "base/api/tweaks" for Tweaks
Tweaks.xml("settings/demo", "xml") {|root| root["a"] = "1" }
Tweaks.xml("settings/demo", "xml") {|root|
  root["half"] = "way"
  Fiber.abort("this tweak gives up")
}
)");
  mod("w_second", "depends: w_first\n");
  // Named by its hash this time.
  game.write("mods/w_second/wren/main.wren", R"wren(import "base/native" for IO
import "base/api/tweaks" for Tweaks
Tweaks.xml("@%(IO.idstring_hash("settings/demo"))", "xml") {|root| root["b"] = root["a"] + "+2" }
)wren");
  // Its scripts folder named in mod.txt; a module beside main imported relatively.
  mod("w_scripts", "depends: w_second\nwren: scripts\n");
  game.write("mods/w_scripts/scripts/main.wren",
             "import \"./value\" for Value\nimport \"base/api/tweaks\" for Tweaks\n"
             "Tweaks.xml(\"settings/demo\", \"xml\") {|root| root[\"c\"] = Value.text }\n");
  game.write("mods/w_scripts/scripts/value.wren", "class Value {\n  static text { \"done\" }\n}\n");
  mod("w_broken", "");
  game.write("mods/w_broken/wren/main.wren", "var x =\n");
  // A scripts folder outside the mod's own folder fails that mod alone.
  mod("w_outside", "wren: ../w_first/wren\n");
  mod("w_after_broken", "depends: w_broken\n");
  game.write("mods/w_after_broken/wren/main.wren",
             "import \"base/native\" for Logger\nLogger.log(\"w_after_broken ran\")\n");

  RunResult result = run(kParse);
  EXPECT_LUA_CHECKS(result);
  const auto wren = wren_lines(result);
  EXPECT_TRUE(has(wren, "[base] 3 Wren mods loaded, in this order: w_first, w_second, w_scripts"))
      << result.out;
  EXPECT_TRUE(has(wren, "[base] the tweak of settings/demo by mod 'w_first' failed: this tweak gives up"))
      << result.out;
  EXPECT_FALSE(has(wren, "w_after_broken ran")) << result.out;
  const auto errors = messages_of(result.out, "FATAL ERROR");
  EXPECT_TRUE(has(errors, "Failed to load Wren mod file 'w_broken/main': 'Could not compile module 'w_broken/main'.'"))
      << result.out;
  EXPECT_TRUE(has(errors, "Failed to load Wren mod file 'w_outside/main': 'Invalid mod data: "
                         "scripts_root '../w_first/wren' of mod 'w_outside': it climbs out of the "
                         "mod folder'"))
      << result.out;
  const auto logs = messages_of(result.out, "Log");
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.rfind("[WREN ERR] w_broken/main:2 ] ", 0) == 0;
  })) << "the compile error names the module and line:\n" << result.out;
}

// Each file gets a row of tweaks: "ok" adds an element, "fail" sets an attribute and adds an
// element before it aborts, "yield" adds one and yields, "slow" adds one after a long loop.
// Only the finished tweaks' elements may be in the result, each once, in registration order;
// every failure is logged once. Once the failures of a file have cost more than a parse per
// tweak ("slow": at once), the rest run on copies of the tree, not on the file parsed again.
TEST_F(FrameworkTest, AFailedTweakLeavesNoTraceAndTheOthersApplyOnce) {
  mod("w_rows", "");
  game.write("mods/w_rows/wren/main.wren", R"wren(import "base/native" for Logger
import "base/api/tweaks" for Tweaks
var rows = {
  "rows/middle": "ok fail ok",
  "rows/two": "fail ok fail ok",
  "rows/first": "fail ok ok",
  "rows/all": "fail fail fail",
  "rows/yield": "ok yield ok",
  "rows/many": "fail ok fail fail ok fail fail fail ok fail",
  "rows/slow": "slow fail ok fail ok",
}
for (name in rows.keys) {
  var k = 0
  for (kind in rows[name].split(" ")) {
    var tag = "t%(k)"
    if (kind == "ok") {
      Tweaks.xml(name, "xml") {|root| root.create_element(tag) }
    } else if (kind == "fail") {
      Tweaks.xml(name, "xml") {|root|
        root[tag] = "half"
        root.create_element(tag)
        Fiber.abort("%(tag) gives up")
      }
    } else if (kind == "yield") {
      Tweaks.xml(name, "xml") {|root|
        root.create_element(tag)
        Fiber.yield()
      }
    } else {
      Tweaks.xml(name, "xml") {|root|
        var sum = 0
        for (i in 0...100000) sum = sum + i
        root.create_element(tag)
        Logger.log("[w_rows] the slow tweak ran")
      }
    }
    k = k + 1
  }
}
)wren");
  RunResult result = run(R"lua(
local function tweaked(name) return Engine.parse_xml('rows/' .. name, 'xml', '<f/>') end
T.eq('middle', tweaked('middle'), '<f><t0 /><t2 /></f>\n')
T.eq('two', tweaked('two'), '<f><t1 /><t3 /></f>\n')
T.eq('first', tweaked('first'), '<f><t1 /><t2 /></f>\n')
T.eq('all: the engine text itself', tweaked('all'), '<f/>')
T.eq('yield', tweaked('yield'), '<f><t0 /><t2 /></f>\n')
T.eq('many', tweaked('many'), '<f><t1 /><t4 /><t8 /></f>\n')
T.eq('slow', tweaked('slow'), '<f><t0 /><t2 /><t4 /></f>\n')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  std::vector<std::string> failures;
  for (const auto& line : wren_lines(result))
    if (line.find(" failed: ") != std::string::npos) failures.push_back(line);
  std::sort(failures.begin(), failures.end());
  auto failure = [](const std::string& row, int k) {
    return "[base] the tweak of rows/" + row + " by mod 'w_rows' failed: t" + std::to_string(k) +
           " gives up";
  };
  std::vector<std::string> expected = {
      failure("all", 0), failure("all", 1), failure("all", 2), failure("first", 0),
      failure("many", 0), failure("many", 2), failure("many", 3), failure("many", 5),
      failure("many", 6), failure("many", 7), failure("many", 9), failure("middle", 1),
      failure("two", 0), failure("two", 2), failure("slow", 1), failure("slow", 3),
      "[base] the tweak of rows/yield by mod 'w_rows' failed: it did not finish: it yielded or "
      "suspended"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failures, expected) << result.out;
  // Once in the first round, once on a copy; parsing again would have run it a third time.
  const auto wren = wren_lines(result);
  EXPECT_EQ(std::count(wren.begin(), wren.end(), "[w_rows] the slow tweak ran"), 2) << result.out;
}

// A mod's entry that aborts with a non-string error, or that yields instead of finishing, fails
// that mod alone: the base module still finishes, so the other mods' tweaks still apply.
TEST_F(FrameworkTest, AModEntryThatAbortsWithAnyValueOrYieldsFailsThatModAlone) {
  mod("a_number", "");
  game.write("mods/a_number/wren/main.wren", "Fiber.abort(42)\n");
  mod("b_yields", "");
  game.write("mods/b_yields/wren/main.wren", "Fiber.yield()\n");
  mod("c_after_yield", "depends: b_yields\n");
  game.write("mods/c_after_yield/wren/main.wren",
             "import \"base/native\" for Logger\nLogger.log(\"c_after_yield ran\")\n");
  mod("d_fine", "");
  game.write("mods/d_fine/wren/main.wren", "import \"base/api/tweaks\" for Tweaks\n"
                                           "Tweaks.xml(\"settings/demo\", \"xml\") {|root| root[\"d\"] = \"1\" }\n");
  RunResult result = run(R"lua(
T.eq('tweaked', Engine.parse_xml('settings/demo', 'xml', '<settings/>'), '<settings d="1" />\n')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  const auto wren = wren_lines(result);
  EXPECT_TRUE(has(wren, "[base] 1 Wren mods loaded, in this order: d_fine")) << result.out;
  EXPECT_FALSE(has(wren, "c_after_yield ran")) << result.out;
  const auto errors = messages_of(result.out, "FATAL ERROR");
  EXPECT_TRUE(has(errors, "Failed to load Wren mod file 'a_number/main': '42'")) << result.out;
  EXPECT_TRUE(has(errors, "Failed to load Wren mod file 'b_yields/main': 'it did not finish: "
                          "it yielded or suspended'"))
      << result.out;
}

// Fiber.suspend() stops the whole Wren run, nested fibers and all, so the framework cannot
// contain it: the loader's report names the mod whose entry was running.
TEST_F(FrameworkTest, AModEntryThatSuspendsIsNamedInTheLoadersReport) {
  mod("a_suspends", "");
  game.write("mods/a_suspends/wren/main.wren", "Fiber.suspend()\n");
  game.write_main("Engine.parse_xml('settings/demo', 'xml', '<settings/>')\n");
  RunResult result = moxtest::run_host(game, RunOptions{});
  const auto errors = messages_of(result.out, "FATAL ERROR");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
    return line.rfind("Wren code did not return from the start-up of the base mod", 0) == 0 &&
           line.find("(left waiting in the module a_suspends/main of the mod a_suspends)") !=
               std::string::npos;
  })) << result.out;
}

// A file that starts with an XML declaration or a comment, or has a comment after its root
// element: tweaks get the document element, and the declaration and comments stay in the output.
TEST_F(FrameworkTest, TweaksGetTheDocumentElementAfterADeclarationAndComments) {
  mod("w_decl", "");
  game.write("mods/w_decl/wren/main.wren", R"(import "base/api/tweaks" for Tweaks
var names = ["settings/demo", "settings/other", "settings/first", "settings/after", "settings/both"]
for (name in names) {
  Tweaks.xml(name, "xml") {|root|
    var children = root.element_children
    root["tweaked"] = children.isEmpty ? "none" : children[0].name
  }
}
)");
  RunResult result = run(R"lua(
local text = '<?xml version="1.0"?><!-- top --><settings><volume value="7"/></settings>'
T.eq('after a declaration', Engine.parse_xml('settings/demo', 'xml', text),
     '<?xml version="1.0"?><!-- top --><settings tweaked="volume"><volume value="7" /></settings>\n')
T.eq('a declaration alone', Engine.parse_xml('settings/other', 'xml', '<?xml version="1.0"?><a/>'),
     '<?xml version="1.0"?><a tweaked="none" />\n')
T.eq('a comment first', Engine.parse_xml('settings/first', 'xml',
                                         '<!-- made by tool -->\n<root><unit/></root>\n'),
     '<!-- made by tool --><root tweaked="unit"><unit /></root>\n')
T.eq('a comment after the root', Engine.parse_xml('settings/after', 'xml',
                                                  '<root><unit/></root>\n<!-- end -->\n'),
     '<root tweaked="unit"><unit /><!-- end --></root>\n')
T.eq('comments around', Engine.parse_xml('settings/both', 'xml',
                                         '<?xml version="1.0"?>\n<!-- a --><root/><!-- z -->'),
     '<?xml version="1.0"?><!-- a --><root tweaked="none" /><!-- z -->\n')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
}

TEST_F(FrameworkTest, EveryEngineLuaStateRunsTheMods) {
  mod("counter", "", "local mod = ...\nmod.log('loaded in a state')\n");
  RunResult result = run("Engine.new_state()\nT.done()\n");
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(tagged(result, "counter").size(), 2u) << result.out;
}

}  // namespace
