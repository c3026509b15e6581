// moxtool doctor on a good set-up and on each broken one it names: every finding is one line,
// "fix:" findings fail the check, and the launch option comes last.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "example_support.h"
#include "tool_fixture.h"

namespace fs = std::filesystem;
using moxtest::GameFolder;
using moxtest::lines_of;
using moxtooltest::lines_starting;
using moxtooltest::run_tool;

namespace {

// A set-up support would call good: the game executable (the stand-in game), a base mod that
// compiles, a bundle database.
void write_good(GameFolder& game) {
  // copy_file throws if the target exists, so this helper works once per fresh folder.
  fs::copy_file(moxtest::host_exe(), game.at("vorlund_release"));
  game.write("mods/base/base.lua", "local mods = {}\nfunction mods.start() end\n");
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger\n"
             "class BaseTweaker { static tweak(n, e, t) { t } }\n");
}

// The players' guide's form of the launch option, for `library`.
std::string guide_line(const std::string& library) {
  return "LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}" + library + "\" %command%";
}

std::string good_line() { return guide_line(moxtest::loader_so()); }

// A home folder inside the game folder, with the library where the players' guide installs it.
std::string install_home(GameFolder& game) {
  const std::string lib = game.at("home/you/.local/lib/mox");
  fs::create_directories(lib);
  fs::copy_file(moxtest::loader_so(), lib + "/libmox.so");
  return game.at("home/you");
}

// The doctor run with `home` as the home folder.
moxtest::RunResult doctor(GameFolder& game, const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"doctor", game.path()});
  return run_tool(game, args, {{"HOME", home}});
}

// The stand-in game with `symbol` renamed, as a game version without it would be.
void rename_symbol(GameFolder& game, const std::string& symbol) {
  const std::string command = "objcopy --redefine-sym " + symbol + "=renamed_for_test " +
                              moxtest::host_exe() + " " + game.at("vorlund_release");
  // The copy from write_good goes first, so a failing objcopy cannot leave an executable that
  // still has the symbol.
  fs::remove(game.at("vorlund_release"));
  // ASSERT returns from this helper only, which must therefore be void. The calling case carries
  // on after a failure here.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Returns the path of the copy for use in --library. copy_file throws on an existing file, so one
// folder can take the loader once.
std::string copy_loader_to(GameFolder& game, const std::string& folder) {
  fs::create_directories(game.at(folder));
  fs::copy_file(moxtest::loader_so(), game.at(folder + "/libmox.so"));
  return game.at(folder + "/libmox.so");
}

}  // namespace

TEST(MoxtoolDoctorTest, AGoodSetUpHasNothingToFix) {
  GameFolder game;
  write_good(game);
  const auto run = run_tool(game, {"doctor", game.path(), "--launch-line", good_line()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 8u) << run.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("ok: ", 0), 0u) << lines[i];
  EXPECT_EQ(lines.back(), "launch option: " + good_line());
  EXPECT_FALSE(game.exists("mods/logs")) << "the check leaves nothing behind";

  // Without a line or --library, the library checked is the one the guide installs, not the
  // tool's own copy.
  const std::string home = install_home(game);
  const std::string installed = home + "/.local/lib/mox/libmox.so";
  const auto json = doctor(game, home, {"--json"});
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_NE(json.out.find("\"library " + installed + " (where the players' guide installs it): a readable"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("],\"launch_option\":\"LD_PRELOAD=\\\"${LD_PRELOAD:+$LD_PRELOAD:}" + installed +
                          "\\\" %command%\",\"ok\":true}"),
            std::string::npos)
      << json.out;
  const auto nothing = doctor(game, game.at("nobody"), {});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(lines_starting(nothing.out, "fix: library (where the players' guide installs it) " +
                                            game.at("nobody/.local/lib/mox/libmox.so") + ": "),
            std::vector<std::string>{"fix: library (where the players' guide installs it) " +
                                     game.at("nobody/.local/lib/mox/libmox.so") +
                                     ": No such file or directory: it must be readable; install it "
                                     "there or give --library"})
      << nothing.out;
}

TEST(MoxtoolDoctorTest, EachBrokenSetUpIsNamed) {
  struct Case {
    const char* what;
    std::function<void(GameFolder&, std::vector<std::string>&)> breaks;
    const char* status;  // of the finding: "fix" or "warn"
    std::string expected;
  };
  const std::string loader = moxtest::loader_so();
  const std::vector<Case> cases = {
      {"relative library", [](GameFolder& g, auto& args) {
         copy_loader_to(g, "lib");
         args = {"--library", "lib/libmox.so"};
       }, "fix", "library path 'lib/libmox.so' (given with --library) is relative"},
      {"library not ELF", [](GameFolder& g, auto& args) {
         g.write("lib/libmox.so", "text");
         args = {"--library", g.at("lib/libmox.so")};
       }, "fix", "is not an ELF file"},
      {"32-bit library", [](GameFolder& g, auto& args) {
         g.write("lib/libmox.so", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(45, '\0'));
         args = {"--library", g.at("lib/libmox.so")};
       }, "fix", "is a 32-bit ELF file"},
      {"library that is an executable", [](GameFolder&, auto& args) {
         args = {"--library", moxtest::host_exe()};
       }, "fix", "is not a shared object"},
      {"missing library", [](GameFolder& g, auto& args) {
         args = {"--library", g.at("nowhere/libmox.so")};
       }, "fix", "it must be readable"},
      {"library path with a space", [](GameFolder& g, auto& args) {
         args = {"--library", copy_loader_to(g, "my mods")};
       }, "fix", "contains a space or a colon"},
      {"launch line replaces LD_PRELOAD", [loader](GameFolder&, auto& args) {
         args = {"--launch-line", "LD_PRELOAD=" + loader + " %command%"};
       }, "fix", "replaces LD_PRELOAD instead of adding to it"},
      {"single quotes keep $LD_PRELOAD from expanding", [loader](GameFolder&, auto& args) {
         args = {"--launch-line", "LD_PRELOAD='$LD_PRELOAD:" + loader + "' %command%"};
       }, "fix", "replaces LD_PRELOAD instead of adding to it"},
      {"launch line without LD_PRELOAD", [](GameFolder&, auto& args) {
         args = {"--launch-line", "%command% -windowed"};
       }, "fix", "does not set LD_PRELOAD"},
      {"launch line with another library", [loader](GameFolder&, auto& args) {
         args = {"--library", loader, "--launch-line", "LD_PRELOAD=\"$LD_PRELOAD:/opt/other.so\" %command%"};
       }, "fix", "(it preloads /opt/other.so)"},
      {"unquoted path with a space", [](GameFolder& g, auto& args) {
         const std::string lib = copy_loader_to(g, "my mods");
         args = {"--library", lib, "--launch-line", "LD_PRELOAD=$LD_PRELOAD:" + lib + " %command%"};
       }, "fix", "the library path is not quoted"},
      {"quoted path with a space", [](GameFolder& g, auto& args) {
         const std::string lib = copy_loader_to(g, "my mods");
         args = {"--library", lib, "--launch-line", "LD_PRELOAD=\"$LD_PRELOAD:" + lib + "\" %command%"};
       }, "fix", "still breaks at its space"},
      {"unclosed quote", [](GameFolder&, auto& args) {
         args = {"--launch-line", "LD_PRELOAD=\"$LD_PRELOAD %command%"};
       }, "fix", "a quote is not closed"},
      {"no game executable", [](GameFolder& g, auto&) { fs::remove(g.at("vorlund_release")); },
       "fix", "no vorlund_release in the game folder"},
      {"stripped executable", [](GameFolder& g, auto&) {
         ASSERT_EQ(std::system(("strip " + g.at("vorlund_release")).c_str()), 0);
       }, "fix", "has no symbol table"},
      {"executable without a required symbol", [](GameFolder& g, auto&) {
         rename_symbol(g, "_ZN11Application6updateEv");
       }, "fix", "lacks 1 symbol(s) the loader cannot run without (_ZN11Application6updateEv)"},
      {"executable without an asset symbol", [](GameFolder& g, auto&) {
         rename_symbol(g, "_ZN3dsl6MainDB11add_membersEP9lua_State");
       }, "warn", "lacks _ZN3dsl6MainDB11add_membersEP9lua_State: custom asset entries will not work"},
      {"position-independent executable", [](GameFolder& g, auto&) {
         fs::copy_file(moxtest::loader_so(), g.at("vorlund_release"), fs::copy_options::overwrite_existing);
         fs::permissions(g.at("vorlund_release"), fs::perms::owner_all);
       }, "fix", "is position-independent"},
      {"damaged bundle database", [](GameFolder& g, auto&) { g.write("assets/bundle_db.blb", "junk"); },
       "fix", "assets/bundle_db.blb"},
      {"missing base.lua", [](GameFolder& g, auto&) { fs::remove(g.at("mods/base/base.lua")); },
       "fix", "mods/base/base.lua is missing"},
      {"base.lua that does not compile", [](GameFolder& g, auto&) {
         g.write("mods/base/base.lua", "local a = 1\nlocal = 2\n");
       }, "fix", "does not compile: mods/base/base.lua:2: "},
      {"missing base.wren", [](GameFolder& g, auto&) { fs::remove(g.at("mods/base/wren/base.wren")); },
       "fix", "mods/base/wren/base.wren is missing"},
      {"base.wren that does not compile", [](GameFolder& g, auto&) {
         g.write("mods/base/wren/base.wren", "class A {\n  foo( {\n}\n");
       }, "fix", "does not compile: mods/base/wren/base.wren:2: "},
      {"mods/logs is a file", [](GameFolder& g, auto&) { g.write("mods/logs", ""); },
       "fix", "mods/logs is not a folder"},
      {"an error in the last log", [](GameFolder& g, auto&) {
         g.write("mods/logs/2020_01_01_log.txt", "01:00:00 AM FATAL ERROR:  (x.cpp:1) old\n\n");
         g.write("mods/logs/2021_05_06_log.txt",
                 "01:00:00 AM Log:  (x.cpp:1) fine\n02:00:00 PM FATAL ERROR:  (y.cpp:2) first\n"
                 "  traceback\n\n02:00:01 PM FATAL ERROR:  (y.cpp:3) second\n\n");
       }, "warn", "newest run in mods/logs/2021_05_06_log.txt: 2 warning and error lines, the first: "
                  "FATAL ERROR: first"},
      {"a warning in the newest run", [](GameFolder& g, auto&) {
         g.write("mods/logs/2021_05_06_log.txt",
                 "01:00:00 AM Log:  (mox_main.cpp:53) mox 1.0 starting\n"
                 "01:00:01 AM FATAL ERROR:  (y.cpp:2) from the run before\n\n"
                 "02:00:00 PM Log:  (mox_main.cpp:53) mox 1.0 starting\n"
                 "02:00:01 PM WARNING:  (InitiateState.cpp:9) [base] mod 'b' is not loaded\n");
       }, "warn", "newest run in mods/logs/2021_05_06_log.txt: WARNING: [base] mod 'b' is not loaded"},
      {"errors only in a run before the newest", [](GameFolder& g, auto&) {
         g.write("mods/logs/2021_05_06_log.txt",
                 "01:00:00 AM Log:  (mox_main.cpp:53) mox 1.0 starting\n"
                 "01:00:01 AM FATAL ERROR:  (y.cpp:2) fixed since\n\n"
                 "02:00:00 PM Log:  (mox_main.cpp:53) mox 1.0 starting\n"
                 "02:00:01 PM Log:  (x.cpp:1) fine\n");
       }, "ok", "newest run in mods/logs/2021_05_06_log.txt: no warnings or errors"},
      {"a crash report", [](GameFolder& g, auto&) {
         g.write("mods/logs/crash.txt", "Segmentation fault!\n\nObtained 3 C++ stack frames:\n");
       }, "warn", "mods/logs/crash.txt: Segmentation fault! (the last crash"},
      {"a crash report after a deliberate stop", [](GameFolder& g, auto&) {
         g.write("mods/logs/crash.txt",
                 "Segmentation fault!\nSignal: SIGABRT (a deliberate stop); last fatal log line: "
                 "Wren init failed: compile or runtime error! (in mod 'base')\n\nObtained 3 C++ "
                 "stack frames:\n");
       }, "warn", "mods/logs/crash.txt: Segmentation fault! Signal: SIGABRT (a deliberate stop); "
                  "last fatal log line: Wren init failed: compile or runtime error! (in mod 'base') "
                  "(the last crash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GameFolder game;
    write_good(game);
    std::vector<std::string> extra;
    c.breaks(game, extra);
    std::vector<std::string> args = {"doctor", game.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = run_tool(game, args, {{"HOME", install_home(game)}});
    EXPECT_EQ(run.status, std::string(c.status) == "fix" ? 1 : 0) << run.out << run.err;
    const auto findings = lines_starting(run.out, std::string(c.status) + ": ");
    const bool named = std::any_of(findings.begin(), findings.end(), [&](const std::string& line) {
      return line.find(c.expected) != std::string::npos;
    });
    EXPECT_TRUE(named) << run.out;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("launch option: LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}/", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
}

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The findings about the launch line and the library it names.
std::vector<std::string> launch_fixes(const std::string& out) {
  std::vector<std::string> fixes;
  for (const std::string& line : lines_starting(out, "fix: "))
    if (line.find("launch line") != std::string::npos || line.find("library") != std::string::npos)
      fixes.push_back(line);
  return fixes;
}

}  // namespace

// The guide's lines as the pages show them, with only the placeholders a player replaces
// filled in: the doctor reads them as the shell does, so none of them is a fix.
TEST(MoxtoolDoctorTest, TheDocumentedLaunchLinesPass) {
  GameFolder game;
  write_good(game);
  const std::string home = install_home(game);
  const std::string library = home + "/.local/lib/mox/libmox.so";
  std::vector<std::string> lines;
  for (const char* page : {"docs/players.md", "docs/lua-api/crashes.md"})
    for (const auto& block : moxtest::examples::doc_blocks(page))
      for (const std::string& line : lines_of(block.text))
        if (line.find("LD_PRELOAD=") != std::string::npos) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u) << "the guide's Steam, terminal and MOX_CRASH lines, and the crash page's";
  for (std::string line : lines) {
    line = replaced(replaced(line, "/home/you", home), "/path/to/libmox.so", library);
    SCOPED_TRACE(line);
    const auto run = doctor(game, home, {"--launch-line", line});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(lines_starting(run.out, "ok: launch line adds " + library + " to LD_PRELOAD").size(), 1u)
        << run.out;
    EXPECT_EQ(lines_starting(run.out, "launch option: "),
              std::vector<std::string>{"launch option: " + guide_line(library)});
  }
}

// A launch line is text from a player (or a forum post): reading it runs nothing.
TEST(MoxtoolDoctorTest, AHostileLaunchLineRunsNothing) {
  GameFolder game;
  write_good(game);
  const std::string home = install_home(game);
  const std::string witness = game.at("ran");
  const std::string touch = "touch " + witness;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LD_PRELOAD=\"$(" + touch + "):$LD_PRELOAD\" %command%", "holds a command substitution"},
      {"LD_PRELOAD=`" + touch + "` %command%", "holds a command substitution"},
      {"LD_PRELOAD=\"${LD_PRELOAD:+$(" + touch + ")}\" %command%", "holds a command substitution"},
      {"LD_PRELOAD=${X:-\"a;" + touch + "\"} %command%", "holds a ${...} with quotes"},
      {"LD_PRELOAD=${X:-a " + touch + "} %command%", "holds a ${...} with quotes"},
      {"LD_PRELOAD=$LD_PRELOAD:/opt/a.so; " + touch + " %command%", "does not exist"},
      {"LD_PRELOAD=$LD_PRELOAD:/opt/a.so && " + touch + " && %command%", "does not exist"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    const auto run = doctor(game, home, {"--launch-line", line});
    EXPECT_FALSE(fs::exists(witness)) << "the doctor ran a command of the line";
    const std::string out = run.out;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
  }
}

// Whatever the doctor prints as the launch option, it does not itself reject.
TEST(MoxtoolDoctorTest, TheLaunchOptionPrintedPassesItsOwnCheck) {
  GameFolder game;
  write_good(game);
  const std::string home = install_home(game);
  const std::string blank = copy_loader_to(game, "my mods");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--library", blank},
           {"--launch-line", guide_line(blank)},
           {"--launch-line", "LD_PRELOAD=" + moxtest::loader_so() + " %command%"},
       }) {
    const auto first = doctor(game, home, args);
    EXPECT_EQ(first.status, 1) << first.out;
    const auto option = lines_starting(first.out, "launch option: ");
    ASSERT_EQ(option.size(), 1u) << first.out;
    const auto again = doctor(game, home, {"--launch-line", option[0].substr(15)});
    EXPECT_EQ(again.status, 0) << option[0] << "\n" << again.out;
    EXPECT_TRUE(launch_fixes(again.out).empty()) << again.out;
  }
}

// The framework's reports are warnings: after a run in which a mod failed, the doctor names it,
// and after the next run, with the mod fixed, it no longer does.
TEST(MoxtoolDoctorTest, TheNewestRunsFrameworkWarningsAreNamed) {
  GameFolder game;
  write_good(game);
  moxtest::examples::install_framework(game);
  game.write("mods/broken/mod.txt", "name: Broken\n");
  game.write("mods/broken/main.lua", "error('out of cheese')\n");
  const std::string home = install_home(game);
  ASSERT_EQ(run_tool(game, {"test", "."}).status, 1);
  const auto broken = doctor(game, home, {});
  const auto warnings = lines_starting(broken.out, "warn: newest run in mods/logs/");
  ASSERT_EQ(warnings.size(), 1u) << broken.out;
  EXPECT_NE(warnings[0].find("WARNING: [base] mod 'broken' failed: mods/broken/main.lua:1: out of cheese"),
            std::string::npos)
      << warnings[0];

  game.write("mods/broken/main.lua", "local mod = ...\nmod.log('fine now')\n");
  ASSERT_EQ(run_tool(game, {"test", "."}).status, 0);
  const auto fixed = doctor(game, home, {});
  EXPECT_EQ(lines_starting(fixed.out, "ok: newest run in mods/logs/").size(), 1u) << fixed.out;
}
