// moxtool doctor on a good set-up and on each broken one it names: every finding is one line,
// "fix:" findings fail the check, and the launch option comes last.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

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
  fs::copy_file(moxtest::host_exe(), game.at("vorlund_release"));
  game.write("mods/base/base.lua", "local mods = {}\nfunction mods.start() end\n");
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger\n"
             "class BaseTweaker { static tweak(n, e, t) { t } }\n");
}

std::string good_line() { return "LD_PRELOAD=\"$LD_PRELOAD:" + moxtest::loader_so() + "\" %command%"; }

// The stand-in game with `symbol` renamed, as a game version without it would be.
void rename_symbol(GameFolder& game, const std::string& symbol) {
  const std::string command = "objcopy --redefine-sym " + symbol + "=renamed_for_test " +
                              moxtest::host_exe() + " " + game.at("vorlund_release");
  fs::remove(game.at("vorlund_release"));
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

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

  const auto json = run_tool(game, {"doctor", game.path(), "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("],\"launch_option\":\"LD_PRELOAD=\\\"$LD_PRELOAD:" + moxtest::loader_so() +
                          "\\\" %command%\",\"ok\":true}"),
            std::string::npos)
      << json.out;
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
       }, "fix", "library path 'lib/libmox.so' is relative"},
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
      {"launch line with another library", [](GameFolder&, auto& args) {
         args = {"--launch-line", "LD_PRELOAD=\"$LD_PRELOAD:/opt/other.so\" %command%"};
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
       }, "warn", "last log mods/logs/2021_05_06_log.txt: first error: first"},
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
    const auto run = run_tool(game, args);
    EXPECT_EQ(run.status, std::string(c.status) == "fix" ? 1 : 0) << run.out << run.err;
    const auto findings = lines_starting(run.out, std::string(c.status) + ": ");
    const bool named = std::any_of(findings.begin(), findings.end(), [&](const std::string& line) {
      return line.find(c.expected) != std::string::npos;
    });
    EXPECT_TRUE(named) << run.out;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("launch option: LD_PRELOAD=\"$LD_PRELOAD:", 0), 0u);
    EXPECT_EQ(run.err, "");
  }
}
