// End to end: the stand-in game with the loader preloaded — process recognition, the log,
// the detours and the exported Lua API.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// Matches a twelve-hour clock prefix with two-digit fields, such as "03:07:59 PM ", trailing space
// included. It holds two capture groups, so a group added after it in a longer pattern is number
// 3.
const std::string kClock = "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM) ";

// The search resumes one character after each hit, not after its end, so overlapping hits count
// too: "aa" occurs twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A stream from popen has to be closed with pclose, which also waits for the child. unique_ptr
// skips the deleter for a null pointer, so a failed popen needs no case here.
struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// What `command` prints on standard output.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  std::string output;
  char buffer[4096];
  // The null check comes before fread, so a pipe that could not be opened gives an empty string. A
  // short read is kept by its real length, and a read of 0 bytes ends the loop.
  for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, n);
  }
  return output;
}

// Name -> nm type letter of each dynamic symbol of `library`, defined or not.
std::map<std::string, std::string> dynamic_symbols(const std::string& library) {
  std::map<std::string, std::string> symbols;
  std::istringstream lines(output_of("nm -D " + library));
  for (std::string line; std::getline(lines, line);) {
    // "ADDRESS TYPE NAME", or "TYPE NAME" for an undefined symbol.
    std::istringstream stream(line);
    std::vector<std::string> fields;
    for (std::string field; stream >> field;) fields.push_back(field);
    // Counting from the end handles both line shapes: "0000000000001234 T lua_call" and "U
    // lua_loadx" each have the name last and the type just before it. Lines with fewer than two
    // fields are skipped, and a repeated name keeps its last type.
    if (fields.size() >= 2) symbols[fields.back()] = fields[fields.size() - 2];
  }
  return symbols;
}

}  // namespace

// The same host binary runs under another file name. The script sees neither `log` nor `mox`,
// nothing reaches standard error and no log folder appears, so the loader must leave no trace in a
// process it does not recognise.
TEST(StartupTest, AnotherProcessNameIsLeftUntouched) {
  GameFolder game;
  std::filesystem::copy_file(moxtest::host_exe(), game.at("other_game"));
  std::filesystem::permissions(game.at("other_game"), std::filesystem::perms::owner_all);
  game.write("engine/main.lua", "print('script ran', log == nil, mox == nil)\nEngine.quit(0)\n");
  RunOptions options;
  options.executable = game.at("other_game");
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // Lua's print puts a tab between its arguments. The exact comparison also rules out loader lines
  // on standard output.
  EXPECT_EQ(run.out, "script ran\ttrue\ttrue\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(game.exists("mods/logs"));
}

TEST(StartupTest, LogFileIsDatedAppendedAndFormatted) {
  GameFolder game;
  game.write("engine/main.lua", "Engine.quit(0)\n");
  // The day can change while the hosts run, so the dated name is taken both before and after. The
  // earlier one is used if that file exists.
  std::string before = moxtest::todays_log_name();
  RunResult first = run_host(game);
  RunResult second = run_host(game);
  std::string after = moxtest::todays_log_name();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;

  std::string name = game.exists(before) ? before : after;
  ASSERT_TRUE(game.exists(name)) << "expected " << name;
  std::string log = game.read(name);
  // Both runs start in the same folder, and each writes this line once. A log reopened with
  // truncation would hold it once instead of twice.
  EXPECT_EQ(count_of(log, "Installing Obrix error handlers\n"), 2) << log;

  const std::regex start(kClock + "Log:  \\(platforms/linux/src/log\\.cpp:[0-9]+\\) (.*)");
  std::vector<std::string> messages;
  for (const auto& line : moxtest::lines_of(first.out)) {
    std::smatch m;
    // regex_match needs the whole line to fit, so lines logged from other source files are passed
    // over. Group 3 is the message, after the two groups of kClock.
    if (std::regex_match(line, m, start)) messages.push_back(m[3]);
  }
  std::vector<std::string> want{"Installing Obrix error handlers", "finding lua functions",
                                "installing hooks"};
  // This has to be an ASSERT: the next check builds a range up to begin() + 3, which would run
  // past the end of a shorter vector.
  ASSERT_GE(messages.size(), want.size()) << first.out;
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3), want);
}

// The script records each frame number it is given and compares the list in frame 4. A detour that
// dropped frame 2 would give '1,3,4', and one that called the engine twice would give
// '1,1,2,2,3,3,4'. T.done() is reached only from inside the callback.
TEST(StartupTest, UpdateDetourKeepsTheEngineUpdateRunningEveryFrame) {
  GameFolder game;
  game.write_main(
      "seen = {}\n"
      "function engine_update(frame) seen[#seen + 1] = frame\n"
      "  if frame == 4 then T.eq('frames in order', table.concat(seen, ','), '1,2,3,4') T.done() end\n"
      "end\n");
  RunOptions options;
  options.frames = 4;
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(StartupTest, NestedLuaCallReachesTheUndetouredFunction) {
  GameFolder game;
  game.write_main(moxtest::probe_bindings() +
      // The outer call runs under the loader's lua_call detour, a protected call: an error
      // does not reach the script's own pcall as a failure.
      "local ok = mox.pcall(probe_call, function() error('outer') end)\n"
      "T.eq('outer call is protected by the detour', ok, true)\n"
      // A call made while the detour runs is a plain lua_call: its error propagates.
      "local inner_ok, inner_err\n"
      "local results = {probe_call(function(a, b)\n"
      "  inner_ok, inner_err = mox.pcall(probe_call, function() error('inner', 0) end)\n"
      "  return a + b, 'x'\n"
      "end, 2, 3)}\n"
      "T.eq('nested call is unprotected', inner_ok, false)\n"
      "T.eq('nested error value', inner_err, 'inner')\n"
      "T.eq('results pass through', table.concat(results, ','), '5,x')\n"
      // After the outer call returned, the detour is in place again.
      "T.eq('detour reinstalled', (mox.pcall(probe_call, function() error('again') end)), true)\n"
      "T.finish()\n");
  RunOptions options;
  options.env["MOX_CRASH"] = "CONTINUE";
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(StartupTest, VariadicEntryPointsFormatThroughTheHost) {
  GameFolder game;
  game.write_main(moxtest::probe_bindings() +
      "local cases = {\n"
      "  {'code %d', 42, 'code 42'}, {'neg %d!', -7, 'neg -7!'}, {'name %s.', 'x', 'name x.'},\n"
      "  {'100%% %d', 5, '100% 5'},\n"
      "}\n"
      "for _, c in ipairs(cases) do\n"
      "  local ok, err = mox.pcall(probe_error, c[1], c[2])\n"
      "  T.eq('luaL_error fails', ok, false)\n"
      "  T.eq('luaL_error ' .. c[1], err, c[3])\n"
      "end\n"
      // From Lua code, luaL_where(L, 1) names the C function itself, which has no line.
      "T.eq('lua_pushfstring', probe_pushfstring('%d-%s-%%', 7, 'q'), '7-q-%')\n"
      "local a, b = probe_first_use_race()\n"
      "T.eq('first use from two threads', a .. ',' .. b, '0,0')\n"
      "T.finish()\n");
  RunResult run = run_host(game);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(StartupTest, HostWithoutTheStateConstructorRunsWithoutTheLoader) {
  GameFolder game;
  game.write("engine/main.lua", "print('game runs', log == nil)\n");
  RunOptions options;
  // The variant is told apart by its folder, while the file keeps the name vorlund_release. The
  // loader goes by the process name, so a renamed file would be ignored before the missing
  // constructor mattered.
  options.executable = MOX_VARIANT_DIR "/no_newstate/vorlund_release";
  // This script does not call Engine.quit, so the frame count is what bounds the run.
  options.frames = 2;
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // An exact match: the notice is the whole of standard error, and the game still runs to a normal
  // exit without the `log` global.
  EXPECT_EQ(run.err,
            "_ZN3dsl12LuaInterface8newstateEbbNS0_10AllocationE wasn't found, won't load!\n");
  EXPECT_EQ(run.out, "game runs\ttrue\n");
  EXPECT_FALSE(game.exists("mods/logs"));
}

TEST(StartupTest, MissingRequiredHostFunctionLogsAndAborts) {
  struct Case {
    const char* variant;
    const char* message;
  } cases[] = {
      {"no_update", "do_game_update was null"},
      {"no_node_from_xml", "node_from_xml was null"},
  };
  for (const auto& c : cases) {
    // Each variant gets its own folder, so the message found in the log file below cannot come
    // from the previous case.
    GameFolder game;
    RunOptions options;
    options.executable = std::string(MOX_VARIANT_DIR) + "/" + c.variant + "/vorlund_release";
    RunResult run = run_host(game, options);
    EXPECT_EQ(run.signal, SIGABRT) << c.variant << "\n" << run.out << run.err;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(kClock + "Log:  \\([^)]*\\) " + c.message)))
        << run.out;
    // abort runs no destructors, so the message must already have been written out to the log file
    // when the process dies, not just to standard output.
    EXPECT_NE(game.read(moxtest::todays_log_name()).find(c.message), std::string::npos);
  }
}

// Unlike the functions checked at start-up, this one is missed when the script first uses it: the
// host gets as far as running main.lua, and the probe call then aborts. The print after the call
// must therefore not appear.
TEST(StartupTest, EntryPointMissingInTheHostAbortsNamingIt) {
  GameFolder game;
  game.write_main(moxtest::probe_bindings() + "probe_first_use_race()\nprint('went on')\n");
  RunOptions options;
  options.executable = MOX_VARIANT_DIR "/no_lua_gethookcount/vorlund_release";
  RunResult run = run_host(game, options);
  EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
  EXPECT_NE(run.err.find("host Lua function lua_gethookcount not found, cannot continue"),
            std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("went on"), std::string::npos);
}

TEST(StartupTest, LoaderExportsOnlyTheLuaApiAndThePluginLogger) {
  // Anything else exported would interpose on the host's or a plugin's symbols.
  const std::string logger = "_ZN3mox7plugins24obrix_export_unix_loggerEPKciS2_i";
  const auto symbols = dynamic_symbols(moxtest::loader_so());
  std::set<std::string> lua_api, others;
  for (const auto& [name, type] : symbols) {
    // U, w and v mark references that the library does not define, so they are not exports. The
    // capital W is a defined weak symbol and does count.
    if (type == "U" || type == "w" || type == "v") continue;
    // rfind with position 0 can match only at the start, which makes it a prefix test. Two
    // prefixes are needed, as "luaL_error" does not begin with "lua_".
    bool api = name.rfind("lua_", 0) == 0 || name.rfind("luaL_", 0) == 0;
    (api ? lua_api : others).insert(name);
  }
  // The count is exact, so adding or removing an exported API function means changing this number
  // too.
  EXPECT_EQ(lua_api.size(), 109u);
  for (const char* name : {"lua_call", "lua_pcall", "lua_pushfstring", "luaL_error"}) {
    EXPECT_EQ(lua_api.count(name), 1u) << name;
  }
  EXPECT_EQ(others, std::set<std::string>{logger});
  // lua_loadx stays the host's own: the loader only refers to it, and never defines it.
  ASSERT_EQ(symbols.count("lua_loadx"), 1u);
  const std::string loadx = symbols.at("lua_loadx");
  EXPECT_TRUE(loadx == "U" || loadx == "w") << "lua_loadx has type " << loadx;
}

TEST(StartupTest, LoaderRunsOnTheGnuCxxLibraryNotTheHosts) {
  const std::string libraries = output_of("ldd " + moxtest::loader_so());
  // "libc++.so" is not a substring of "libstdc++.so", so this check and the two below cannot be
  // satisfied or broken by the same library name.
  EXPECT_NE(libraries.find("libstdc++.so"), std::string::npos) << libraries;
  for (const char* host_runtime : {"libc++.so", "libc++abi.so"}) {
    EXPECT_EQ(libraries.find(host_runtime), std::string::npos)
        << host_runtime << " in\n" << libraries;
  }
}

// The bundle index is built while the executable is read, yet its lines come where the
// start-up order puts the build: after the first line, before the crash handlers. A broken
// database fails in the order of one pass over it: its files, then its index, then the
// headers, whose warnings appear only when the headers were reached.
TEST(StartupTest, BundleIndexLinesKeepTheirPlaceInTheStartUpOrder) {
  namespace fa = moxtest::assets;
  const uint64_t name = fa::idstring("n"), ext = fa::idstring("e");
  const std::string warning = "WARNING Invalid bundle name 'x_h.bundle' - ignoring";
  const std::string cannot = "FATAL ERROR Cannot load the bundle database, starting without it: ";
  struct Case {
    const char* what;
    std::string database;
    std::string all;  // all_h.bundle
    std::vector<std::string> lines;  // between "Start loading DB info" and the crash handlers
  } cases[] = {
      {"sound", fa::database_bytes({}, {{ext, name, 0, 1}}), fa::all_header_bytes({}),
       {warning, "Log Finished loading DB info: 1 files in"}},
      {"a broken header", fa::database_bytes({}, {{ext, name, 0, 1}}),
       fa::all_header_bytes({{1, {}, 7, 1}}),
       {warning, cannot + "assets/all_h.bundle: bundle record 0: zero must be 0"}},
      {"a broken index", fa::database_bytes({{fa::idstring("en"), 1}},
                                            {{ext, name, 1, 1}, {ext, name, 1, 2}}),
       fa::all_header_bytes({{1, {}, 7, 1}}),
       {cannot + "assets/bundle_db.blb: file id 2 repeats the name, ext and language of file id 1"}},
      {"a broken file record", fa::database_bytes({}, {{ext, name, 0, 1, 5, 0}}),
       fa::all_header_bytes({{1, {}, 7, 1}}),
       {cannot + "assets/bundle_db.blb: file id 1: zero_1 and zero_2 must be 0"}},
  };
  for (const Case& c : cases) {
    GameFolder game;
    game.write("assets/bundle_db.blb", c.database);
    game.write("assets/all_h.bundle", c.all);
    // This name is too short for a package header, so reaching the headers logs the warning. Its
    // absence from the last two cases shows that the build stopped earlier.
    game.write("assets/x_h.bundle", "not a header");
    game.write("engine/main.lua", "Engine.quit(0)\n");
    RunResult run = run_host(game);
    // A broken database must not stop the game: the fatal line is logged and the host still exits
    // with 0 in each case.
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.err;
    std::vector<std::string> got;
    for (const moxtest::LogLine& line : moxtest::log_lines(run.out)) {
      std::string text = line.type + " " + line.message;
      // The build's time and the base mod's absence are not what is checked here.
      if (text.rfind("Log Finished loading DB info: 1 files in", 0) == 0)
        text = "Log Finished loading DB info: 1 files in";
      if (line.type == "FATAL ERROR" && text.find("base.lua") != std::string::npos) continue;
      got.push_back(text);
    }
    std::vector<std::string> want{"Log mox " MOX_PROJECT_VERSION " starting",
                                  "Log Start loading DB info"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.insert(want.end(), {"Log Installing Obrix error handlers", "Log finding lua functions",
                             "Log installing hooks", "Log Initiating Hook"});
    // The whole list is compared, so an extra, missing or swapped line fails, not just a wrong
    // text.
    EXPECT_EQ(got, want) << c.what << "\n" << run.out;
  }
}
