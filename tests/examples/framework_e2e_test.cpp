// End to end: the example mod framework (examples/base) as the base mod of a game folder, with
// small mods written per test: the load order from mod.txt, refused and broken mods, the
// error overlay, and the Wren side's mod loading and tweak registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "example_support.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

// The framework passes the mod's table to main.lua as the chunk's argument. The line shows the
// name and version taken from mod.txt; without them the name is the folder's and the version is
// empty, which leaves two spaces in "hello delta  mods/delta".
const char* const kSayHello = "local mod = ...\nmod.log('hello', mod.name, mod.version, mod.path)\n";

class FrameworkTest : public ::testing::Test {
 protected:
  FrameworkTest() { moxtest::examples::install_framework(game); }

  // Empty metadata still creates mod.txt, which is what makes the folder a mod. An empty script
  // writes no main.lua, as for a mod with only Wren code.
  void mod(const std::string& id, const std::string& metadata, const std::string& lua = "") {
    game.write("mods/" + id + "/mod.txt", metadata);
    if (!lua.empty()) game.write("mods/" + id + "/main.lua", lua);
  }

  // The framework is the base mod here; the script ends as each test says, in one frame.
  RunResult run(const std::string& main = "T.done()\n") {
    moxtest::ScriptOptions options;
    options.base = moxtest::BaseLua::Untouched;
    options.ending = moxtest::Ending::None;
    options.run.frames = 1;
    RunResult result = moxtest::run_script(game, main, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
  }

  // The messages of Lua lines that start with "[<tag>] ", without that prefix: those of log()
  // and, when `warnings` is true, those written at the warning level too, in log order.
  static std::vector<std::string> tagged(const RunResult& result, const std::string& tag,
                                         bool with_warnings = true) {
    std::vector<std::string> lines;
    const std::string prefix = "[" + tag + "] ";
    for (const auto& line : moxtest::log_lines(result.out))
      if ((line.type == "Lua" || (with_warnings && line.type == "WARNING")) &&
          line.message.rfind(prefix, 0) == 0)
        lines.push_back(line.message.substr(prefix.size()));
    return lines;
  }

  // The warning-level lines of the framework ("[base] ..."), without the prefix.
  static std::vector<std::string> warnings(const RunResult& result) {
    std::vector<std::string> lines;
    for (const auto& message : messages_of(result.out, "WARNING"))
      if (message.rfind("[base] ", 0) == 0) lines.push_back(message.substr(7));
    return lines;
  }

  // Wren's Logger lines ("[WREN] " + text), those of Logger.warning among them, in log order.
  static std::vector<std::string> wren_lines(const RunResult& result) {
    std::vector<std::string> lines;
    for (const auto& line : moxtest::log_lines(result.out))
      if ((line.type == "Log" || line.type == "WARNING") && line.message.rfind("[WREN] ", 0) == 0)
        lines.push_back(line.message.substr(7));
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // A mod with a Lua and a Wren part, each of which logs that it ran.
  void both(const std::string& id, const std::string& metadata) {
    mod(id, metadata, kSayHello);
    game.write("mods/" + id + "/wren/main.wren",
               "import \"base/native\" for Logger\nLogger.log(\"[" + id + "] wren ran\")\n");
  }

  // A run with one XML parse, so that the Wren side loads its mods too.
  RunResult run_both() { return run("Engine.parse_xml('settings/other', 'xml', '<other/>')\nT.done()\n"); }

  // Both sides loaded exactly `ids`, in this order.
  static void expect_order(const RunResult& result, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
    const std::string count = std::to_string(ids.size());
    EXPECT_TRUE(has(tagged(result, "base"), count + " mods loaded, in this order: " + list))
        << "Lua side, expected " << list << "\n" << result.out;
    EXPECT_TRUE(has(wren_lines(result), "[base] " + count + " Wren mods loaded, in this order: " + list))
        << "Wren side, expected " << list << "\n" << result.out;
  }

  // The framework's lines about single mods ("mod '<id>' ..."), in log order.
  static std::vector<std::string> mod_lines(const RunResult& result) {
    std::vector<std::string> lines;
    for (const auto& line : tagged(result, "base"))
      if (line.rfind("mod '", 0) == 0) lines.push_back(line);
    return lines;
  }

  GameFolder game;
};

// By folder name alpha comes first, but it needs gamma, which needs beta and delta. Loading
// dependencies first therefore gives beta, delta, gamma, alpha, and then assets_only, which
// nothing holds back.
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
  // Only the framework's own lines are dropped, so a line from notamod would land in this list and
  // break the comparison.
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

// Covers a dependency that is not installed, one that was itself refused, and a circle. Both
// members of the circle get the same text, starting at egg, whichever mod the message is about.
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
  // A report alone is not enough: a refused mod's script must not have run either, so its tag must
  // be absent from the log.
  for (const char* refused : {"needy", "after_needy", "egg", "hen"})
    EXPECT_TRUE(tagged(result, refused).empty()) << refused << " ran:\n" << result.out;
}

// A mod that fails while running and one that does not compile take different paths, and a mod
// depending on a failed one gets the reason "which failed" rather than "which is not loaded".
TEST_F(FrameworkTest, BrokenModIsReportedWithFileAndLineAndTheOthersLoad) {
  mod("a_runtime", "", "local mod = ...\nerror('a_runtime is broken')\n");
  mod("b_syntax", "", "local mod = ...\nlocal x = = 1\n");
  mod("c_needs_broken", "depends: a_runtime\n", kSayHello);
  mod("d_fine", "", kSayHello);
  RunResult result = run();
  const auto base = tagged(result, "base");
  // Returns the first failure line of the mod, or an empty string, which fails both comparisons
  // below.
  auto failure = [&](const std::string& id) {
    for (const auto& line : base)
      if (line.rfind("mod '" + id + "' failed: ", 0) == 0) return line;
    return std::string();
  };
  // Only the start is compared, because a runtime error carries a stack traceback. The syntax
  // error below has none and is compared whole.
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

// Every problem the framework reports is a warning-level line naming the framework's line, so
// tools can count them; what went well stays a plain Lua line.
TEST_F(FrameworkTest, ProblemsAreWarningsAndProgressIsNot) {
  mod("a_broken", "", "error('a_broken is broken')\n");
  mod("b_needs", "depends: nowhere\n", kSayHello);
  mod("c_odd", "this line has no colon\nid: other\n", kSayHello);
  mod("d_folder", "", kSayHello);
  std::remove(game.at("mods/d_folder/mod.txt").c_str());
  std::filesystem::create_directories(game.at("mods/d_folder/mod.txt"));
  mod("e_warns", "", "local mod = ...\nmod.warn('low on', 3, nil)\n");
  RunResult result = run();
  // A mod's own problem: its line, naming its file and line.
  const auto lines = moxtest::log_lines(result.out);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const moxtest::LogLine& line) {
    return line.type == "WARNING" && line.message == "[e_warns] low on 3 nil" &&
           line.position == "mods/e_warns/main.lua:2";
  })) << result.out;
  const std::vector<std::string> problems = warnings(result);
  for (const char* start : {"mod 'a_broken' failed: mods/a_broken/main.lua:1: a_broken is broken",
                            "mod 'b_needs' is not loaded: needs 'nowhere'",
                            "mods/c_odd/mod.txt:1: not a 'key: value' line",
                            "mods/c_odd/mod.txt:2: 'id: other' ignored",
                            "mod 'd_folder' is not loaded: mods/d_folder/mod.txt: "})
    EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                            [&](const std::string& line) { return line.rfind(start, 0) == 0; }),
              1)
        << start << "\n" << result.out;
  EXPECT_EQ(problems.size(), 5u) << result.out;
  const auto plain = tagged(result, "base", false);
  EXPECT_TRUE(has(plain, "loaded c_odd")) << result.out;
  EXPECT_TRUE(has(plain, "2 mods loaded, in this order: c_odd, e_warns")) << result.out;
  // Each names the line that found the problem, not the one reporting function.
  std::set<std::string> positions;
  for (const auto& line : moxtest::log_lines(result.out)) {
    if (line.type == "WARNING" && line.message.rfind("[base] ", 0) == 0) {
      EXPECT_EQ(line.position.rfind("mods/base/base.lua:", 0), 0u) << line.position;
      positions.insert(line.position);
    }
  }
  EXPECT_EQ(positions.size(), 5u) << result.out;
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

// Each of 10,000 mods depends on the next: the order is the chain reversed on both sides, with
// no stack overflow on the way.
TEST_F(FrameworkTest, ALongDependencyChainLoadsInOrder) {
  const int count = 10000;
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "m%05d", i);
    return std::string(text);
  };
  for (int i = 0; i < count; ++i) {
    mod(name(i), i + 1 < count ? "depends: " + name(i + 1) + "\n" : "");
    game.write("mods/" + name(i) + "/wren/main.wren", "var loaded = true\n");
  }
  RunResult result = run_both();
  std::string list;
  for (int i = count - 1; i >= 0; --i) list += name(i) + (i > 0 ? ", " : "");
  // Searched in the raw output: the log lines are too long for messages_of's pattern matching.
  const std::string lua = "[base] " + std::to_string(count) + " mods loaded, in this order: ";
  EXPECT_NE(result.out.find(lua + list + "\n"), std::string::npos) << result.out.substr(0, 2000);
  const std::string wren = "[WREN] [base] " + std::to_string(count) + " Wren mods loaded, in this order: ";
  EXPECT_NE(result.out.find(wren + list + "\n"), std::string::npos) << result.out.substr(0, 2000);
}

// One game, two mods per case: "<case>_lib" of the version given and "<case>_use", which
// depends on it as written ("@" stands for the lib's id). Both sides must let the same users
// load; the Lua side says why the others do not.
TEST_F(FrameworkTest, DependencyVersionsAreComparedAlikeOnBothSides) {
  struct Case {
    const char* installed;   // "" : no version line
    const char* depends;
    const char* refusal;     // "" : the user loads
  };
  const std::string unreadable = "mods/$/mod.txt:1: cannot read '";
  const std::string expected_entry =
      "' in depends: (expected a mod id, optionally followed by constraints such as >= 1.2)";
  const std::vector<Case> cases = {
      {"1.2", "@ >= 1.2", ""},
      {"1.2.0", "@ = 1.2", ""},
      {"1.2", "@ = 1.2.0.0", ""},
      {"1.10", "@ > 1.9", ""},
      {"1.9", "@ >= 1.10", "needs '@' >= 1.10, but 1.9 is installed"},
      {"1.01", "@ = 1.1", ""},
      {"1.5", "@>=1.2<2", ""},
      {"2.0", "@ >= 1.2 < 2", "needs '@' >= 1.2 < 2, but 2.0 is installed"},
      {"1.0", "@ <= 1.0", ""},
      {"1.0", "@ < 1.0", "needs '@' < 1.0, but 1.0 is installed"},
      {"1.0b", "@ > 1.0a", ""},
      {"1.0-beta", "@ > 1.0", ""},
      {"1.x", "@ < 1.1", "needs '@' < 1.1, but 1.x is installed"},
      {"100000000000000000001", "@ > 100000000000000000000", ""},
      {"", "@ >= 1.0", "needs '@' >= 1.0, but '@' has no version"},
      {"", "@,", ""},
      {"1.0", "@_gone >= 1", "needs '@_gone' >= 1, which is not installed"},
      {"1.0", "@ >=", "="},
      {"1.0", "@ 1.2", "="},
      {"1.0", ">= 1.2", "="},
      {"1.0", "@ == 1.2", "="},
      {"1.0", "@ => 1.2", "="},
      {"1.0", "@ >= 1.2 3", "="},
  };
  auto filled = [](std::string text, const std::string& lib, const std::string& use) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + lib.size()))
      text.replace(at, 1, lib);
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + use.size()))
      text.replace(at, 1, use);
    return text;
  };
  std::vector<std::string> loads, refusals;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "v" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const std::string lib = id + "_lib", use = id + "_use";
    const Case& c = cases[i];
    both(lib, *c.installed ? "version: " + std::string(c.installed) + "\n" : "");
    both(use, "depends: " + filled(c.depends, lib, use) + "\n");
    loads.push_back(lib);
    if (!*c.refusal) {
      loads.push_back(use);
    } else {
      const std::string why = std::string(c.refusal) == "="
                                  ? unreadable + filled(c.depends, lib, use) + expected_entry
                                  : std::string(c.refusal);
      refusals.push_back("mod '" + use + "' is not loaded: " + filled(why, lib, use));
    }
  }
  RunResult result = run_both();
  expect_order(result, loads);
  EXPECT_EQ(mod_lines(result), refusals) << result.out;
}

// The Wren side finds the keys it needs by searching the text: a key counts only where a line
// starts with it, as base.lua reads lines. Comments, keys inside values or inside longer keys,
// blanks around the colon, tabs and CRLF line ends, a key given twice.
TEST_F(FrameworkTest, MetadataLinesAreReadAlikeOnBothSides) {
  both("w_comment", "# depends: nowhere\n  #depends: nowhere\n");
  both("w_inname", "name: depends: nowhere\n");
  both("w_prefix", "xdepends: nowhere\n");
  both("w_suffix", "depends_x: nowhere\n");
  both("w_spaced", "name: Spaced\r\n  depends  :  w_comment  \r\n");
  both("w_tab", "depends:\tw_comment,\tw_version\n");
  both("w_twice", "depends: w_comment\ndepends: nowhere\n");
  both("w_version", "version: 1.0\nversion: 2.0");
  both("w_needs", "depends: w_version >= 2\n");
  RunResult result = run_both();
  expect_order(result, {"w_comment", "w_inname", "w_version", "w_needs", "w_prefix", "w_spaced",
                        "w_suffix", "w_tab"});
  EXPECT_EQ(mod_lines(result),
            std::vector<std::string>{"mod 'w_twice' is not loaded: needs 'nowhere', which is not installed"})
      << result.out;
}

// after: orders only: a mod that is absent or refused changes nothing, and an entry that
// would close a circle (after: alone, or with a depends:) is dropped with one warning.
TEST_F(FrameworkTest, AfterOrdersOnlyModsThatLoadAndNeverKeepsOneOut) {
  both("a_late", "after: z_early\n");
  both("b_alone", "after: nowhere\n");
  both("c_after", "after: d_refused\n");
  both("d_refused", "depends: nowhere\n");
  both("e1", "after: e2\n");
  both("e2", "after: e1\n");
  both("f1", "depends: f2\n");
  both("f2", "after: f1\n");
  both("g_self", "after: g_self\n");
  both("h_bad", "after: z_early >= 1\n");
  both("z_early", "");
  // An id past ASCII on the line: both sides must cut the line at the same byte.
  both("t_utf8", "depends: \u00fc_mod, z_early\n");
  both("\u00fc_mod", "");
  RunResult result = run_both();
  expect_order(result, {"z_early", "a_late", "b_alone", "c_after", "e2", "e1", "f2", "f1", "g_self",
                        "\u00fc_mod", "t_utf8"});
  EXPECT_EQ(mod_lines(result),
            (std::vector<std::string>{
                "mod 'd_refused' is not loaded: needs 'nowhere', which is not installed",
                "mod 'h_bad' is not loaded: mods/h_bad/mod.txt:1: cannot read 'z_early >= 1' in "
                "after: (expected a mod id)",
                "mod 'e2': 'after: e1' is ignored, as 'e1' already loads after 'e2'",
                "mod 'f2': 'after: f1' is ignored, as 'f1' already loads after 'f2'",
                "mod 'g_self': 'after: g_self' is ignored, a mod cannot load after itself"}))
      << result.out;
}

// conflicts: keeps the mod that declares it out while the other is installed and enabled (of
// a fitting version); mods/disabled.txt switches mods off without deleting them, and a
// disabled mod neither runs nor counts for after: or conflicts:.
TEST_F(FrameworkTest, ConflictsAndDisabledModsAgreeOnBothSides) {
  game.write("mods/disabled.txt", "# switched off by the player\n\no_off\n  p_off  \nq_ghost\nbase\n");
  both("h_new", "version: 2.0\nconflicts: h_old\n");
  both("h_old", "version: 1.0\n");
  both("i_new", "conflicts: i_old < 2\n");
  both("i_old", "version: 2.1\n");
  both("j_new", "conflicts: j_gone\n");
  both("k_a", "conflicts: k_b\n");
  both("k_b", "conflicts: k_a\n");
  both("l_new", "conflicts: p_off\n");
  both("m_user", "depends: h_new\n");
  both("n_new", "conflicts: n_old < 2\n");
  both("n_old", "");
  both("o_off", "");
  both("p_off", "version: 1.0\n");
  both("r_needs", "depends: o_off\n");
  both("s_after", "after: p_off\n");
  RunResult result = run_both();
  expect_order(result, {"h_old", "i_new", "i_old", "j_new", "l_new", "n_new", "n_old", "s_after"});
  EXPECT_EQ(mod_lines(result),
            (std::vector<std::string>{
                "mod 'h_new' is not loaded: h_new 2.0 conflicts with 'h_old', and h_old 1.0 is "
                "installed",
                "mod 'k_a' is not loaded: k_a conflicts with 'k_b', and k_b is installed",
                "mod 'k_b' is not loaded: k_b conflicts with 'k_a', and k_a is installed",
                "mod 'm_user' is not loaded: needs 'h_new', which is not loaded",
                "mod 'o_off' is disabled",
                "mod 'p_off' is disabled",
                "mod 'r_needs' is not loaded: needs 'o_off', which is disabled"}))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "base"), "mods/disabled.txt:5: 'q_ghost' is not installed"))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "base"),
                  "mods/disabled.txt:6: 'base' is the framework itself, which always loads"))
      << result.out;
  const auto wren = wren_lines(result);
  for (const char* off : {"o_off", "p_off"}) {
    EXPECT_TRUE(tagged(result, off).empty()) << off << " ran its Lua:\n" << result.out;
    EXPECT_FALSE(has(wren, std::string("[") + off + "] wren ran")) << off << result.out;
  }
}

// A list that cannot be read switches nothing off, with one warning; a missing one is silent.
// A list of exactly the size limit is still read.
TEST(FrameworkDisabledListTest, AnUnreadableListDisablesNothing) {
  const size_t limit = 1024 * 1024;
  struct Case {
    const char* name;
    const char* warning;  // "" : none
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"missing", "", false},
      {"folder", "mods/disabled.txt: Is a directory, so no mod is disabled", false},
      {"pipe", "mods/disabled.txt: not a regular file, so no mod is disabled", false},
      {"huge", "mods/disabled.txt: File too large, so no mod is disabled", false},
      {"at the limit", "", true},
  };
  for (const Case& c : cases) {
    GameFolder game;
    moxtest::examples::install_framework(game);
    game.write("mods/x_mod/mod.txt", "");
    game.write("mods/x_mod/main.lua", kSayHello);
    game.write("mods/x_mod/wren/main.wren", "var loaded = true\n");
    game.write("mods/y_mod/mod.txt", "");
    const std::string list = game.at("mods/disabled.txt"), name = c.name;
    if (name == "folder") {
      std::filesystem::create_directories(list);
    } else if (name == "pipe") {
      ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    } else if (name != "missing") {
      const std::string head = "x_mod\n";
      game.write("mods/disabled.txt", head + std::string(limit - head.size() + (name == "huge"), '#'));
    }
    game.write_main("Engine.parse_xml('settings/other', 'xml', '<other/>')\nT.done()\n");
    RunOptions options;
    options.frames = 1;
    RunResult result = moxtest::run_host(game, options);
    ASSERT_EQ(result.status, 0) << name << result.out << result.err;
    // A list that cannot be read is a problem; a disabled mod is not.
    std::vector<std::string> about_list;
    for (const auto& line : moxtest::log_lines(result.out))
      if ((line.type == "Lua" || line.type == "WARNING") &&
          line.message.find("disabled") != std::string::npos)
        about_list.push_back(line.type + " " + line.message);
    std::vector<std::string> expected;
    if (*c.warning) expected.push_back(std::string("WARNING [base] ") + c.warning);
    if (c.disabled) expected.push_back("Lua [base] mod 'x_mod' is disabled");
    EXPECT_EQ(about_list, expected) << name << result.out;
    const std::string order = c.disabled ? "1 mods loaded, in this order: y_mod"
                                         : "2 mods loaded, in this order: x_mod, y_mod";
    const auto lua = messages_of(result.out, "Lua");
    EXPECT_NE(std::find(lua.begin(), lua.end(), "[base] " + order), lua.end()) << name << result.out;
    const std::string wren = c.disabled ? "[WREN] [base] 0 Wren mods loaded, in this order: "
                                        : "[WREN] [base] 1 Wren mods loaded, in this order: x_mod";
    EXPECT_NE(result.out.find(wren + "\n"), std::string::npos) << name << result.out;
  }
}

TEST_F(FrameworkTest, CaughtErrorsReachTheOverlayWhichLogsThem) {
  // The file lies directly in mods, outside a mod folder, so it runs only when the engine script
  // calls dofile. The script must carry on to T.done() after the error.
  game.write("mods/fails.lua", "error('caught by the loader')\n");
  RunResult result = run(R"lua(
T.eq('forced protected calls', mox.ispcallforced(), true)
T.eq('the overlay is a function', type(NotifyErrorOverlay), 'function')
mox.vm.dofile('mods/fails.lua')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  const auto overlay = tagged(result, "error overlay");
  // Exactly one message: the error must reach the overlay, and not twice.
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
  // A problem: written at the warning level.
  EXPECT_TRUE(has(messages_of(result.out, "WARNING"),
                  "[WREN] [base] the tweak of settings/demo by mod 'w_first' failed: this tweak gives up"))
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

// Lua mods replacing one asset through mod.replace_asset: one line for each asset that several
// mods claim, naming them all and the winner, the mod that loads last. The engine gets its file.
TEST_F(FrameworkTest, LuaModsReplacingOneAssetAreReportedAndTheLastToLoadWins) {
  // z_first loads before a_second, which depends on it: load order, not the names, decides.
  mod("z_first", "", "local mod = ...\nmod.replace_asset('xml', 'settings/demo', 'demo.xml')\n");
  game.write("mods/z_first/demo.xml", "<first/>");
  // The same asset as the engine's Idstring value, which carries only the hash.
  mod("a_second", "depends: z_first\n",
      "local mod = ...\nmod.replace_asset(Idstring('xml'), Idstring('settings/demo'), 'demo.xml')\n");
  game.write("mods/a_second/demo.xml", "<second/>");
  // Three mods on another asset, the first two giving it only as Idstrings.
  for (const char* id : {"m1", "m2", "m3"}) {
    const bool text = std::string(id) == "m3";
    mod(id, "", std::string("local mod = ...\nmod.replace_asset(") +
                    (text ? "'txt', 'strings/motd'" : "Idstring('txt'), Idstring('strings/motd')") +
                    ", 'motd.txt')\n");
    game.write(std::string("mods/") + id + "/motd.txt", id);
  }
  // Alone on its asset: no line.
  mod("solo", "", "local mod = ...\nmod.replace_asset('xml', 'settings/solo', 'solo.xml')\n");
  RunResult result = run(R"lua(
T.eq('the last to load wins', DB:open('xml', 'settings/demo'), '<second/>')
T.eq('of three', DB:open('txt', 'strings/motd'), 'm3')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  std::vector<std::string> conflicts;
  for (const auto& line : tagged(result, "base"))
    if (line.find("replace") != std::string::npos) conflicts.push_back(line);
  EXPECT_EQ(conflicts,
            (std::vector<std::string>{
                "mods 'z_first' and 'a_second' both replace xml settings/demo: 'a_second' wins "
                "(it loads later)",
                "mods 'm1', 'm2' and 'm3' all replace txt strings/motd: 'm3' wins (it loads "
                "last)"}))
      << result.out;
}

// A mod replacing one asset twice: a warning when the second file differs, none when it is the
// same file; either way no conflict with itself. A claim made after loading, from a later
// frame, is reported when it is made; Wren's raw "@" form is refused, as the DB cannot take it.
TEST_F(FrameworkTest, AModReplacingAnAssetTwiceOrLateOrByAWrenHashIsReported) {
  mod("twice", "", R"lua(local mod = ...
mod.replace_asset('xml', 'settings/demo', 'one.xml')
mod.replace_asset('xml', 'settings/demo', 'two.xml')
mod.replace_asset('xml', 'settings/same', 'same.xml')
mod.replace_asset('xml', 'settings/same', 'same.xml')
function twice_late() mod.replace_asset('xml', 'settings/late', 'late.xml') end
)lua");
  game.write("mods/twice/two.xml", "<two/>");
  mod("uses_raw", "", "local mod = ...\nmod.replace_asset('xml', '@0123456789abcdef', 'x.xml')\n");
  mod("wrong_type", "", "local mod = ...\nmod.replace_asset('xml', 42, 'x.xml')\n");
  mod("zz_late", "",
      "local mod = ...\n"
      "function zz_late() mod.replace_asset('xml', 'settings/late', 'late.xml') end\n");
  RunResult result = run(R"lua(
T.eq('the second file', DB:open('xml', 'settings/demo'), '<two/>')
twice_late()
zz_late()
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  const auto base = tagged(result, "base");
  std::vector<std::string> claims;
  for (const auto& line : base)
    if (line.find("replace") != std::string::npos && line.find("failed") == std::string::npos)
      claims.push_back(line);
  EXPECT_EQ(claims,
            (std::vector<std::string>{
                "mod 'twice' replaces xml settings/demo twice: mods/twice/two.xml wins over "
                "mods/twice/one.xml (given later)",
                "mods 'twice' and 'zz_late' both replace xml settings/late: 'zz_late' wins (it "
                "replaced it last)"}))
      << result.out;
  // The position is the mod's call; the traceback follows.
  auto failed = [&](const std::string& start) {
    return std::any_of(base.begin(), base.end(), [&](const std::string& line) {
      return line.rfind(start + "\nstack traceback:", 0) == 0;
    });
  };
  EXPECT_TRUE(failed("mod 'uses_raw' failed: mods/uses_raw/main.lua:2: bad argument #2 to "
                     "'replace_asset' ('@0123456789abcdef' is Wren's raw form, which the "
                     "engine's DB cannot take: give the text or an Idstring)"))
      << result.out;
  EXPECT_TRUE(failed("mod 'wrong_type' failed: mods/wrong_type/main.lua:2: bad argument #2 "
                     "to 'replace_asset' (text or Idstring expected, got number)"))
      << result.out;
}

// Wren mods hooking one asset through Assets.hook: the first keeps it, a later mod gets null
// and a warning instead of the fatal duplicate registration; the two spellings are one asset.
TEST_F(FrameworkTest, WrenModsHookingOneAssetAreReportedAndTheFirstKeepsIt) {
  mod("w_first", "");
  game.write("mods/w_first/demo.xml", "<first/>");
  game.write("mods/w_first/wren/main.wren", R"(import "base/api/assets" for Assets
Assets.hook("settings/demo", "xml").plain_file = "mods/w_first/demo.xml"
var again = Assets.hook("settings/demo", "xml")
if (again != Assets.hook("settings/demo", "xml")) Fiber.abort("not the same hook")
)");
  mod("w_second", "");
  game.write("mods/w_second/wren/main.wren", R"wren(import "base/native" for Logger, IO
import "base/api/assets" for Assets
var hook = Assets.hook("@%(IO.idstring_hash("settings/demo"))", "xml")
Logger.log("[w_second] got %(hook), the owner is %(Assets.owner("settings/demo", "xml"))")
Logger.log("[w_second] no owner: %(Assets.owner("settings/other", "xml"))")
)wren");
  RunResult result = run(R"lua(
Engine.parse_xml('settings/start', 'xml', '<start/>')
T.eq('the first hook serves', DB:open('xml', 'settings/demo'), '<first/>')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  EXPECT_TRUE(messages_of(result.out, "FATAL ERROR").empty()) << result.out;
  const auto wren = wren_lines(result);
  EXPECT_TRUE(has(wren, "[base] 2 Wren mods loaded, in this order: w_first, w_second"))
      << result.out;
  std::vector<std::string> claims;
  for (const auto& line : wren)
    if (line.find(" hook") != std::string::npos) claims.push_back(line);
  EXPECT_EQ(claims, (std::vector<std::string>{
                        "[base] mod 'w_first' hooks xml settings/demo twice: both calls get the "
                        "same hook",
                        "[base] mod 'w_first' hooks xml settings/demo twice: both calls get the "
                        "same hook",
                        "[base] mods 'w_first' and 'w_second' both hook xml settings/demo: "
                        "'w_first' keeps it (hooked first), 'w_second' gets none"}))
      << result.out;
  EXPECT_TRUE(has(wren, "[w_second] got null, the owner is w_first")) << result.out;
  EXPECT_TRUE(has(wren, "[w_second] no owner: null")) << result.out;
}

// A Lua mod's file and a Wren mod's hook on one asset: the Wren side hears of the Lua claims
// and reports each pair once, however many Lua states load the mods; the hook wins unless it
// is a fallback. Two Lua mods' conflict is reported in each state, as the mods load in each.
TEST_F(FrameworkTest, ALuaFileAndAWrenHookOnOneAssetAreReportedOnce) {
  mod("l_file", "", R"lua(local mod = ...
mod.replace_asset('xml', 'settings/demo', 'demo.xml')
mod.replace_asset('xml', 'settings/spare', 'spare.xml')
mod.replace_asset('xml', 'settings/later', 'demo.xml')
)lua");
  game.write("mods/l_file/demo.xml", "<lua/>");
  game.write("mods/l_file/spare.xml", "<lua spare/>");
  mod("l_other", "", "local mod = ...\nmod.replace_asset('xml', 'settings/spare', 'spare.xml')\n");
  game.write("mods/l_other/spare.xml", "<other/>");
  mod("w_hook", "");
  game.write("mods/w_hook/demo.xml", "<wren/>");
  game.write("mods/w_hook/wren/main.wren", R"(import "base/api/assets" for Assets
Assets.hook("settings/demo", "@64741f669743a27e").plain_file = "mods/w_hook/demo.xml"
var spare = Assets.hook("settings/spare", "xml")
spare.plain_file = "mods/w_hook/demo.xml"
spare.fallback = true
// Hooked after the Lua claims arrived, before the hook has a source.
import "base/api/tweaks" for Tweaks
Tweaks.xml("settings/trigger", "xml") {|root| Assets.hook("settings/later", "xml") }
)");
  RunResult result = run(R"lua(
Engine.new_state()
Engine.parse_xml('settings/trigger', 'xml', '<trigger/>')
T.eq('the hook wins', DB:open('xml', 'settings/demo'), '<wren/>')
T.eq('over a fallback hook', DB:open('xml', 'settings/spare'), '<other/>')
T.done()
)lua");
  EXPECT_LUA_CHECKS(result);
  std::vector<std::string> claims;
  for (const auto& line : wren_lines(result))
    if (line.find(" hooks ") != std::string::npos) claims.push_back(line);
  EXPECT_EQ(claims, (std::vector<std::string>{
                        "[base] mod 'w_hook' hooks xml settings/demo and mod 'l_file' replaces it "
                        "from Lua: 'w_hook' wins (hooks are asked before files)",
                        "[base] mod 'w_hook' hooks xml settings/spare and mod 'l_file' replaces it "
                        "from Lua: 'l_file' wins (the hook of 'w_hook' is a fallback)",
                        "[base] mod 'w_hook' hooks xml settings/spare and mod 'l_other' replaces "
                        "it from Lua: 'l_other' wins (the hook of 'w_hook' is a fallback)",
                        "[base] mod 'w_hook' hooks xml settings/later and mod 'l_file' replaces it "
                        "from Lua: 'w_hook' wins unless its hook is made a fallback (hooks are "
                        "asked before files)"}))
      << result.out;
  const auto base = tagged(result, "base");
  EXPECT_EQ(std::count(base.begin(), base.end(),
                       "mods 'l_file' and 'l_other' both replace xml settings/spare: 'l_other' "
                       "wins (it loads later)"),
            2)
      << result.out;
}

// The engine parses one file, which starts Wren after every Lua mod has loaded.
const char* const kStartWren = "Engine.parse_xml('settings/other', 'xml', '<other/>')\nT.done()\n";

// a_lib offers an API on both sides; b_user, which depends on it, uses both. c_stranger, which
// does not, is refused by name. a_broken fails half-way through filling its API: the mod that
// depends on it does not load, and the one that does not is refused again.
TEST_F(FrameworkTest, AModsApiReachesTheModsThatDependOnIt) {
  mod("a_lib", "wren: scripts\n",
      "local mod = ...\nfunction mod.api.greet(who) return 'hello ' .. who .. ' from ' .. mod.id end\n");
  game.write("mods/a_lib/scripts/api.wren",
             "class ALib {\n  static greet(who) { \"hello %(who) from a_lib's Wren\" }\n}\n");
  mod("b_user", "depends: a_lib\n",
      "local mod = ...\nmod.log(mod.require('a_lib').greet(mod.id))\n");
  game.write("mods/b_user/wren/main.wren",
             "import \"base/native\" for Logger\nimport \"__raw_force_load/a_lib/api\" for ALib\n"
             "Logger.log(\"[b_user] \" + ALib.greet(\"b_user\"))\n");
  mod("c_stranger", "", "local mod = ...\nlocal lib = mod.require('a_lib')\n");
  mod("a_broken", "", "local mod = ...\nmod.api.half = true\nerror('a_broken gives up')\n");
  game.write("mods/a_broken/wren/main.wren", "Fiber.abort(\"a_broken's Wren gives up\")\n");
  game.write("mods/a_broken/wren/api.wren", "class ABroken {\n  static half { true }\n}\n");
  mod("d_needs_broken", "depends: a_broken\n", "local mod = ...\nmod.require('a_broken')\n");
  game.write("mods/d_needs_broken/wren/main.wren",
             "import \"base/native\" for Logger\nimport \"__raw_force_load/a_broken/api\" for ABroken\n"
             "Logger.log(\"[d_needs_broken] reached a_broken's API\")\n");
  mod("e_stranger", "", "local mod = ...\nmod.log(mox.pcall(mod.require, 'a_broken'))\n");

  RunResult result = run(kStartWren);
  EXPECT_LUA_CHECKS(result);
  EXPECT_TRUE(has(tagged(result, "b_user"), "hello b_user from a_lib")) << result.out;
  EXPECT_TRUE(has(wren_lines(result), "[b_user] hello b_user from a_lib's Wren")) << result.out;
  const auto base = tagged(result, "base");
  auto failure = [&](const std::string& id) {
    for (const auto& line : base)
      if (line.rfind("mod '" + id + "' failed: ", 0) == 0) return line.substr(0, line.find('\n'));
    return std::string();
  };
  EXPECT_EQ(failure("c_stranger"),
            "mod 'c_stranger' failed: mods/c_stranger/main.lua:2: mod 'c_stranger' cannot use the API "
            "of 'a_lib': it is not one of its dependencies (depends: in mods/c_stranger/mod.txt)")
      << result.out;
  EXPECT_TRUE(has(base, "mod 'd_needs_broken' is not loaded: needs 'a_broken', which failed"))
      << result.out;
  EXPECT_TRUE(has(tagged(result, "e_stranger"),
                  "false mod 'e_stranger' cannot use the API of 'a_broken': it is not one of its "
                  "dependencies (depends: in mods/e_stranger/mod.txt)"))
      << result.out;
  EXPECT_TRUE(has(base, "3 mods loaded, in this order: a_lib, b_user, e_stranger")) << result.out;
  for (const auto& line : wren_lines(result))
    EXPECT_EQ(line.find("d_needs_broken"), std::string::npos) << line;
}

class SettingsTest : public FrameworkTest {
 protected:
  // The mod `id` with the settings of kDeclarations, whose two sides log their values.
  void reporter(const std::string& id, const std::string& extra_metadata = "") {
    const std::string keys = "'volume', 'loud', 'title', 'ratio'";
    mod(id, std::string(kDeclarations) + extra_metadata,
        "local mod = ...\nlocal parts = {}\nfor _, key in ipairs({" + keys + "}) do\n"
        "  local value = mod.settings[key]\n"
        "  table.insert(parts, key .. '=' .. tostring(value) .. ':' .. type(value))\nend\n"
        "mod.log('settings ' .. table.concat(parts, ' '))\n");
    std::string wren_keys = keys;
    std::replace(wren_keys.begin(), wren_keys.end(), '\'', '"');
    game.write("mods/" + id + "/wren/main.wren",
               "import \"base/native\" for Logger\nimport \"base/api/settings\" for Settings\n"
               "var settings = Settings.mine\nvar parts = []\nfor (key in [" + wren_keys + "]) {\n"
               "  var value = settings[key]\n"
               "  var type = value is Num ? \"number\" : value is Bool ? \"boolean\" :\n"
               "      value is String ? \"string\" : \"nil\"\n"
               "  parts.add(\"%(key)=%(value == null ? \"nil\" : value):%(type)\")\n}\n"
               "Logger.log(\"[" + id + "] settings \" + parts.join(\" \"))\n");
  }

  // What the Lua side and the Wren side of the mod logged.
  static std::pair<std::string, std::string> both(const RunResult& result, const std::string& id) {
    std::string lua, wren;
    for (const auto& line : tagged(result, id))
      if (line.rfind("settings ", 0) == 0) lua = line;
    for (const auto& line : wren_lines(result))
      if (line.rfind("[" + id + "] settings ", 0) == 0) wren = line.substr(id.size() + 3);
    return {lua, wren};
  }

  static constexpr const char* kDeclarations =
      "name: Tuned\n"
      "setting: volume = 7 | Music volume, 0 to 10\n"
      "setting: loud = false | Shout the news\n"
      "setting:title=Hello, world | The greeting\n"
      "setting: ratio = -0.25\n";
  static constexpr const char* kDefaults =
      "settings volume=7:number loud=false:boolean title=Hello, world:string ratio=-0.25:number";
};

TEST_F(SettingsTest, ThePlayersValuesReplaceTheDefaultsAndBothSidesAgree) {
  reporter("tuned");
  game.write("mods/settings/tuned.txt",
             "# the player's file\n\nvolume = 9\n  title =  Good day # to you  \nloud=true\r\n");
  RunResult result = run(kStartWren);
  EXPECT_LUA_CHECKS(result);
  const auto [lua, wren] = both(result, "tuned");
  EXPECT_EQ(lua,
            "settings volume=9:number loud=true:boolean title=Good day # to you:string "
            "ratio=-0.25:number")
      << result.out;
  EXPECT_EQ(wren, lua) << result.out;
  for (const auto& line : tagged(result, "base"))
    EXPECT_EQ(line.rfind("mods/", 0), std::string::npos) << "a warning: " << line;
}

// Texts beyond ASCII, in a declaration and in the player's file, reach both sides whole (Wren
// strings count characters but cut at bytes).
TEST_F(SettingsTest, TextsBeyondAsciiReachBothSidesWhole) {
  reporter("tuned", "setting: city = Köln\n");
  game.write("mods/settings/tuned.txt", "title = Schöne Grüße\n");
  game.write("mods/tuned/wren/main.wren",
             game.read("mods/tuned/wren/main.wren") +
                 "Logger.log(\"[tuned] city \" + Settings.mine[\"city\"])\n");
  RunResult result = run(kStartWren);
  EXPECT_LUA_CHECKS(result);
  const auto [lua, wren] = both(result, "tuned");
  EXPECT_EQ(lua,
            "settings volume=7:number loud=false:boolean title=Schöne Grüße:string "
            "ratio=-0.25:number")
      << result.out;
  EXPECT_EQ(wren, lua) << result.out;
  EXPECT_TRUE(has(wren_lines(result), "[tuned] city Köln")) << result.out;
}

// Without the player's file the defaults apply, and the file is written for the player to edit,
// once: the second Lua state and the Wren side find it.
TEST_F(SettingsTest, AMissingFileIsWrittenWithTheDefaultsAndDescriptions) {
  reporter("tuned");
  mod("plain", "", "local mod = ...\nmod.log('no settings:', next(mod.settings) == nil)\n");
  // Another mod's settings, by id; its own, none.
  game.write("mods/plain/wren/main.wren",
             "import \"base/native\" for Logger\nimport \"base/api/settings\" for Settings\n"
             "Logger.log(\"[plain] %(Settings.mine.count) %(Settings.of(\"tuned\")[\"title\"])\")\n");
  RunResult result = run(std::string("Engine.new_state()\n") + kStartWren);
  EXPECT_LUA_CHECKS(result);
  const auto [lua, wren] = both(result, "tuned");
  EXPECT_EQ(lua, kDefaults) << result.out;
  EXPECT_EQ(wren, lua) << result.out;
  EXPECT_EQ(game.read("mods/settings/tuned.txt"),
            "# Settings of the mod 'tuned'. Change the values after '=';\n"
            "# delete this file to get the defaults back.\n\n"
            "# Music volume, 0 to 10\nvolume = 7\n"
            "# Shout the news\nloud = false\n"
            "# The greeting\ntitle = Hello, world\n"
            "ratio = -0.25\n");
  const auto base = tagged(result, "base");
  EXPECT_EQ(std::count(base.begin(), base.end(),
                       "mods/settings/tuned.txt was missing: written with the defaults of mod 'tuned'"),
            1)
      << result.out;
  EXPECT_TRUE(has(tagged(result, "plain"), "no settings: true")) << result.out;
  EXPECT_TRUE(has(wren_lines(result), "[plain] 0 Hello, world")) << result.out;
  // Nothing else is left in the folder: no temporary file, no file for a mod without settings.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(game.at("mods/settings")))
    files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"tuned.txt"});
}

// Each line the framework cannot use is named with its file and line, by both sides, and the
// setting keeps its default; the other lines still count.
TEST_F(SettingsTest, BadLinesAreReportedAndKeepTheDefaults) {
  reporter("tuned",
           "setting: 9lives = 1 | a key must not start with a digit\n"
           "setting: volume = 3 | declared again\n");
  game.write("mods/settings/tuned.txt",
             "volume = loud\n"           // 1: not a number
             "loud = yes\n"              // 2: not true or false
             "ratio = 0x10\n"            // 3: hexadecimal is no plain decimal
             "colour = red\n"            // 4: not declared
             "just some words\n"         // 5: no '='
             "title = Bye\n"             // 6: fine
             "title = Again\n");         // 7: set twice
  RunResult result = run(kStartWren);
  EXPECT_LUA_CHECKS(result);
  const auto [lua, wren] = both(result, "tuned");
  EXPECT_EQ(lua,
            "settings volume=7:number loud=false:boolean title=Bye:string ratio=-0.25:number")
      << result.out;
  EXPECT_EQ(wren, lua) << result.out;
  const std::vector<std::string> warnings = {
      "mods/tuned/mod.txt:6: not a 'setting: key = default | description' line, ignored",
      "mods/tuned/mod.txt:7: the setting 'volume' is declared again, ignored",
      "mods/settings/tuned.txt:1: 'loud' is not a number: volume keeps its default 7",
      "mods/settings/tuned.txt:2: 'yes' is not true or false: loud keeps its default false",
      "mods/settings/tuned.txt:3: '0x10' is not a number: ratio keeps its default -0.25",
      "mods/settings/tuned.txt:4: 'colour' is not a setting of mod 'tuned', ignored",
      "mods/settings/tuned.txt:5: not a 'key = value' line, ignored",
      "mods/settings/tuned.txt:7: 'title' is set again, ignored"};
  const auto base = tagged(result, "base");
  const auto wren_log = wren_lines(result);
  for (const auto& warning : warnings) {
    EXPECT_TRUE(has(base, warning)) << "Lua: " << warning << "\n" << result.out;
    EXPECT_TRUE(has(wren_log, "[base] " + warning)) << "Wren: " << warning << "\n" << result.out;
  }
}

// A settings file that cannot be read, or a settings folder that cannot be written, leaves the
// defaults with one warning, and the mod loads.
TEST_F(SettingsTest, AnUnreadableFileOrUnwritableFolderLeavesTheDefaults) {
  struct Case {
    const char* name;
    std::function<void(const GameFolder&)> prepare;
    const char* lua_warning;
    const char* wren_warning;
  };
  const std::vector<Case> cases = {
      {"a folder",
       [](const GameFolder& g) { std::filesystem::create_directories(g.at("mods/settings/tuned.txt")); },
       "mods/settings/tuned.txt cannot be read (Is a directory): the defaults of mod 'tuned' apply",
       "mods/settings/tuned.txt cannot be read: the defaults of mod 'tuned' apply"},
      {"too large", [](const GameFolder& g) {
         g.write("mods/settings/tuned.txt", "volume = 1\n" + std::string(64 * 1024, '#'));
       },
       "mods/settings/tuned.txt cannot be read (File too large): the defaults of mod 'tuned' apply",
       "mods/settings/tuned.txt cannot be read: the defaults of mod 'tuned' apply"},
      // The folder is a file: nothing can be created in it, whoever runs the game.
      {"no folder", [](const GameFolder& g) { g.write("mods/settings", "not a folder\n"); },
       "mods/settings/tuned.txt is missing and cannot be written (mods/settings/tuned.txt.",
       "mods/settings/tuned.txt is missing: the defaults of mod 'tuned' apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game.at("mods/settings"));
    reporter("tuned");
    c.prepare(game);
    RunResult result = run(kStartWren);
    EXPECT_LUA_CHECKS(result);
    const auto [lua, wren] = both(result, "tuned");
    EXPECT_EQ(lua, kDefaults) << result.out;
    EXPECT_EQ(wren, lua) << result.out;
    const auto base = tagged(result, "base");
    EXPECT_EQ(std::count_if(base.begin(), base.end(), [&](const std::string& line) {
                return line.rfind(c.lua_warning, 0) == 0;
              }), 1)
        << result.out;
    EXPECT_TRUE(has(base, "1 mods loaded, in this order: tuned")) << result.out;
    EXPECT_TRUE(has(wren_lines(result), std::string("[base] ") + c.wren_warning)) << result.out;
  }
}


TEST_F(FrameworkTest, EveryEngineLuaStateRunsTheMods) {
  mod("counter", "", "local mod = ...\nmod.log('loaded in a state')\n");
  RunResult result = run("Engine.new_state()\nT.done()\n");
  EXPECT_LUA_CHECKS(result);
  // One line comes from the game's first Lua state and one from the state that Engine.new_state()
  // adds.
  EXPECT_EQ(tagged(result, "counter").size(), 2u) << result.out;
}

}  // namespace
