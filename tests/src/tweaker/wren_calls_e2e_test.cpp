// End to end: how the loader's calls into Wren end — code that hands control back without
// returning at every entry point (start-up, tweak, load_file, invoke), fibers left waiting by one
// call and resumed by a later one, Wren reaching the VM again through a plugin's Lua, and the
// time limit set by MOX_WREN_TIME_LIMIT.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::assets::idstring_hex;
using moxtest::messages_of;
using moxtest::RunResult;

namespace {

std::string asset(const std::string& name, const std::string& ext) {
  return idstring_hex(name) + "." + idstring_hex(ext);
}

// The messages of "[WREN] " lines, without that prefix.
std::vector<std::string> wren_lines(const RunResult& run) {
  std::vector<std::string> lines;
  for (const std::string& message : messages_of(run.out, "Log"))
    if (message.rfind("[WREN] ", 0) == 0) lines.push_back(message.substr(7));
  return lines;
}

// Lua: the message of calling f with the arguments, or 'no error'.
const char kLuaPrelude[] =
    "local function error_of(f, ...)\n"
    "  local ok, message = mox.pcall(f, ...)\n"
    "  return ok and 'no error' or message\n"
    "end\n"
    "local invoke = mox.wren_io.invoke\n";

// base/api/saved: a fiber parked (yielded) when the module loads, for code that transfers to
// a fiber saved earlier.
const char kSavedWren[] =
    "class Saved {\n"
    "  static fiber { __f }\n"
    "  static park() {\n"
    "    __f = Fiber.new { Fiber.yield() }\n"
    "    __f.call()\n"
    "  }\n"
    "}\n"
    "Saved.park()\n";

const char kLeftOff[] = ": it yielded, suspended its fiber or transferred to another fiber";

// The base mod `base_wren` (which may import base/api/saved), the mod `mymod` with the module
// `mymod_wren` when given, and engine/main.lua running `lua` after the prelude.
RunResult run_game(GameFolder& game, const std::string& base_wren, const std::string& mymod_wren,
                   const std::string& lua, const moxtest::RunOptions& options = {}) {
  game.write("mods/base/wren/base.wren", base_wren);
  game.write("mods/base/wren/api/saved.wren", kSavedWren);
  if (!mymod_wren.empty()) game.write("mods/mymod/wren/main.wren", mymod_wren);
  moxtest::ScriptOptions script;
  script.run = options;
  return moxtest::run_script(game, std::string(kLuaPrelude) + lua, script);
}

struct Way {
  const char* name;
  const char* code;  // one statement
};

const Way kWays[] = {
    {"yield", "Fiber.yield()"},
    {"suspend", "Fiber.suspend()"},
    {"transfer to a new fiber", "Fiber.new { 1 }.transfer()"},
    {"transfer to a fiber saved earlier", "Saved.fiber.transfer()"},
};

const char kImportSaved[] = "import \"base/api/saved\" for Saved\n";

}  // namespace

// A call that does not return is a failed call at every entry point, with a line naming the
// entry point and the mod whose code gave control away; nothing reads a result that is not
// there.
TEST(WrenCallsTest, CodeThatDoesNotReturnFailsItsCall) {
  const std::string tweak_base =
      std::string(kImportSaved) +
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    if (t == \"<stop/>\") {\n"
      "      WAY\n"
      "    }\n"
      "    return \"<tweaked/>\"\n"
      "  }\n"
      "}\n";
  const std::string loader_base =
      std::string(kImportSaved) +
      "import \"base/native/DB_001\" for DBManager, DBForeignFile\n"
      "class Loader {\n"
      "  construct new() {}\n"
      "  load_file(n, e) {\n"
      "    WAY\n"
      "    return DBForeignFile.from_string(\"<x/>\")\n"
      "  }\n"
      "}\n"
      "DBManager.register_asset_hook(\"hooked/a\", \"xml\").wren_loader = Loader.new()\n"
      "class BaseTweaker {\n  static tweak(n, e, t) { t }\n}\n";
  const std::string invoke_base =
      "import \"__raw_force_load/mymod/main\"\n"
      "class BaseTweaker {\n  static tweak(n, e, t) { t }\n}\n";
  const std::string invoke_mod =
      std::string(kImportSaved) +
      "import \"base/native/LuaInterface_001\" for LuaInterface\n"
      "class Api {\n"
      "  construct new() {}\n"
      "  wait() {\n"
      "    WAY\n"
      "    return 1\n"
      "  }\n"
      "  ping() { \"pong\" }\n"
      "}\n"
      "LuaInterface.register_object(\"api\", Api.new())\n";

  struct Entry {
    const char* name;
    std::string base, mod, lua;
    bool ends_game;
    std::vector<std::string> errors;  // the first lines at the error level
  };
  const std::string in_base = " (left waiting in the module base/base of the mod base)";
  const std::vector<Entry> entries = {
      {"start-up", std::string(kImportSaved) + "WAY\n", "",
       "Engine.parse_xml('t/t', 'xml', '<a/>')", true,
       {std::string("Wren code did not return from the start-up of the base mod "
                    "(mods/base/wren/base.wren)") + kLeftOff + in_base,
        "Wren init failed: compile or runtime error! (in mod 'base')"}},
      {"tweak", tweak_base, "",
       "T.eq('unchanged', Engine.parse_xml('s/s', 'xml', '<stop/>'), '<stop/>')\n"
       "T.eq('the next file is tweaked', Engine.parse_xml('u/u', 'xml', '<b/>'), '<tweaked/>')",
       false,
       {"Wren code did not return from BaseTweaker.tweak for the XML file " + asset("s/s", "xml") +
            kLeftOff + in_base,
        "Wren tweak file failed: runtime error!"}},
      {"load_file", loader_base, "",
       "Engine.parse_xml('t/t', 'xml', '<a/>')\nDB:open('xml', 'hooked/a')", true,
       {"Wren code did not return from load_file for the asset " + asset("hooked/a", "xml") +
            kLeftOff + in_base,
        "Wren asset load failed for " + asset("hooked/a", "xml") +
            ": compile or runtime error! (hook set by mod 'base')"}},
      {"invoke", invoke_base, invoke_mod,
       "T.eq('the call fails', error_of(invoke, 'mymod', 'api', nil, 'wait'), 'Failed to run Wren "
       "function mymod/api.wait(): the Wren call did not return (it yielded, suspended or "
       "transferred)')\n"
       "T.eq('the next call works', invoke('mymod', 'api', nil, 'ping'), 'pong')",
       false,
       {std::string("Wren code did not return from mymod/api.wait()") + kLeftOff +
        " (left waiting in the module mymod/main of the mod mymod)"}},
  };

  auto with_way = [](std::string text, const Way& way) {
    for (size_t at = text.find("WAY"); at != std::string::npos; at = text.find("WAY", at))
      text.replace(at, 3, way.code);
    return text;
  };
  for (const Entry& entry : entries) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(std::string(entry.name) + ", " + way.name);
      GameFolder game;
      RunResult run =
          run_game(game, with_way(entry.base, way), with_way(entry.mod, way), entry.lua);
      const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
      if (entry.ends_game) {
        EXPECT_EQ(run.signal, SIGABRT) << run.out << run.err;
        EXPECT_TRUE(game.exists("mods/logs/crash.txt"));
      } else {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_LUA_CHECKS(run);
      }
      ASSERT_GE(errors.size(), entry.errors.size()) << run.out;
      EXPECT_EQ(std::vector<std::string>(errors.begin(), errors.begin() + entry.errors.size()),
                entry.errors)
          << run.out;
    }
  }
}

// A fiber left waiting by one call and resumed by a later one (by transfer, or by call where
// the language allows it) runs on in the VM without corrupting it: the resuming call fails as
// not returned or with the VM's own error, and later calls and tweaks work, through a
// collection too. A closure over a local of a call that never returned still reads it.
TEST(WrenCallsTest, FibersLeftWaitingCanBeResumedLaterWithoutHarm) {
  const std::string mod =
      "import \"base/native\" for Logger\n"
      "import \"base/native/LuaInterface_001\" for LuaInterface\n"
      "class Api {\n"
      "  construct new() {}\n"
      "  wait() {\n"
      "    __f = Fiber.current\n"
      "    var got = Fiber.suspend()\n"
      "    Logger.log(\"resumed with %(got)\")\n"
      "    return \"late\"\n"
      "  }\n"
      "  resume() { __f.transfer(\"x\") }\n"
      "  call_saved() { __f.call() }\n"
      "  park() {\n"
      "    __g = Fiber.new {\n"
      "      var got = Fiber.suspend()\n"
      "      Logger.log(\"g resumed with %(got)\")\n"
      "    }\n"
      "    __g.call()\n"
      "    Logger.log(\"park went on\")\n"
      "    return \"park done\"\n"
      "  }\n"
      "  call_g() { __g.call() }\n"
      "  transfer_g() { __g.transfer(\"y\") }\n"
      "  capture() {\n"
      "    var text = \"kept\"\n"
      "    __read = Fn.new { text }\n"
      "    Fiber.yield()\n"
      "  }\n"
      "  read() {\n"
      "    System.gc()\n"
      "    return __read.call()\n"
      "  }\n"
      "  ping() {\n"
      "    System.gc()\n"
      "    return \"pong\"\n"
      "  }\n"
      "}\n"
      "LuaInterface.register_object(\"api\", Api.new())\n";
  const std::string base =
      "import \"__raw_force_load/mymod/main\"\n"
      "class BaseTweaker {\n  static tweak(n, e, t) { \"<tweaked/>\" }\n}\n";
  const std::string lua =
      "local pending = 'the Wren call did not return (it yielded, suspended or transferred)'\n"
      "local failed = 'Wren error occurred during invocation'\n"
      "local function call(method)\n"
      "  return error_of(invoke, 'mymod', 'api', nil, method)\n"
      "end\n"
      "local function fails(method, why)\n"
      "  return 'Failed to run Wren function mymod/api.' .. method .. '(): ' .. why\n"
      "end\n"
      "T.eq('wait', call('wait'), fails('wait', pending))\n"
      "T.eq('resume', call('resume'), fails('resume', pending))\n"
      "T.eq('call a root fiber', call('call_saved'), fails('call_saved', failed))\n"
      "T.eq('park', call('park'), fails('park', pending))\n"
      "T.eq('call a called fiber', call('call_g'), fails('call_g', failed))\n"
      "T.eq('transfer to it', call('transfer_g'), fails('transfer_g', pending))\n"
      "T.eq('capture', call('capture'), fails('capture', pending))\n"
      "T.eq('a local of the abandoned call', invoke('mymod', 'api', nil, 'read'), 'kept')\n"
      "T.eq('ping', invoke('mymod', 'api', nil, 'ping'), 'pong')\n"
      "T.eq('ping again', invoke('mymod', 'api', nil, 'ping'), 'pong')\n"
      "T.eq('tweaks work', Engine.parse_xml('a/a', 'xml', '<a/>'), '<tweaked/>')\n";
  GameFolder game;
  RunResult run = run_game(game, base, mod, lua);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(wren_lines(run),
            (std::vector<std::string>{"resumed with x", "g resumed with y", "park went on"}))
      << run.out;
}

// Wren code that loads a plugin runs the plugin's state set-up, which runs Lua; that Lua cannot
// enter the VM again while the outer call runs. Each way of reaching Wren from Lua is refused in
// its own words, the Lua error reaches the plugin's Lua code as a normal error, and the outer
// call completes.
TEST(WrenCallsTest, LuaRunByWrenCannotEnterTheVmAgain) {
  const std::string plugin = std::string(MOX_TEST_PLUGIN_DIR) + "/runslua_plugin.so";
  const std::string mod =
      "import \"base/native\" for IO\n"
      "import \"base/native/LuaInterface_001\" for LuaInterface\n"
      "class Api {\n"
      "  construct new() {}\n"
      "  load(path) {\n"
      "    IO.load_plugin(path)\n"
      "    return \"outer done\"\n"
      "  }\n"
      "  ping() { \"pong\" }\n"
      "}\n"
      "LuaInterface.register_object(\"api\", Api.new())\n";
  const std::string base =
      "import \"base/native\" for IO\n"
      "import \"base/native/DB_001\" for DBManager, DBForeignFile\n"
      "import \"__raw_force_load/mymod/main\"\n"
      "class Loader {\n"
      "  construct new() {}\n"
      "  load_file(n, e) { DBForeignFile.from_string(\"<from wren/>\") }\n"
      "}\n"
      "DBManager.register_asset_hook(\"hooked/a\", \"xml\").wren_loader = Loader.new()\n"
      "if (IO.info(\"mods/load_at_start\") == \"file\") IO.load_plugin(\"" + plugin + "\")\n"
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    if (t == \"<load/>\") IO.load_plugin(\"" + plugin + "\")\n"
      "    return \"<tweaked/>\"\n"
      "  }\n"
      "}\n";
  const std::string outer_invoke =
      "T.eq('the outer call completes', invoke('mymod', 'api', nil, 'load', '" + plugin +
      "'), 'outer done')\n";
  const std::string outer_tweak =
      "T.eq('the outer tweak completes', Engine.parse_xml('o/o', 'xml', '<load/>'), "
      "'<tweaked/>')\n";
  const std::string busy_invoke = "mymod/api.load(_)";
  const std::string busy_tweak = "BaseTweaker.tweak for the XML file " + asset("o/o", "xml");
  const std::string busy_start = "the start-up of the base mod (mods/base/wren/base.wren)";

  struct Case {
    const char* name;
    // The Lua making the outer call (none: the base mod's start-up loads the plugin), the Lua
    // that the plugin runs, and what that Lua leaves in `inner`.
    std::string outer, inner, want_inner;
    // The line that reports the refusal, at its level.
    std::string level, line;
  };
  const std::string inner_invoke = "inner = error_of(invoke, 'mymod', 'api', nil, 'ping')";
  const std::string refused =
      "Failed to run Wren function mymod/api.ping(): the Wren VM is busy with ";
  const std::vector<Case> cases = {
      {"invoke from an invoke", outer_invoke, inner_invoke, refused + busy_invoke, "", ""},
      {"invoke from a tweak", outer_tweak, inner_invoke, refused + busy_tweak, "", ""},
      {"invoke from the start-up", "", inner_invoke, refused + busy_start, "", ""},
      {"XML parse from an invoke", outer_invoke,
       "inner = Engine.parse_xml('r/r', 'xml', '<inner/>')", "<inner/>", "WARNING",
       "Not tweaking the XML file " + asset("r/r", "xml") + ": the Wren VM is busy with " +
           busy_invoke + "; the engine parses the file unchanged"},
      {"asset open from an invoke", outer_invoke,
       "inner = tostring(DB:open('xml', 'hooked/a'))", "nil", "FATAL ERROR",
       "The Wren loader hook of the asset " + asset("hooked/a", "xml") +
           " is not run: the Wren VM is busy with " + busy_invoke +
           "; the hook does not serve this load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lua =
        "function on_plugin_state()\n  " + c.inner + "\nend\n"
        "Engine.parse_xml('t/t', 'xml', '<a/>')\n" + c.outer +
        "T.eq('the plugin ran the Lua', on_plugin_state_error or inner, [[" + c.want_inner +
        "]])\n"
        "T.eq('calls work afterwards', invoke('mymod', 'api', nil, 'ping'), 'pong')\n"
        "T.eq('tweaks work afterwards', Engine.parse_xml('w/w', 'xml', '<w/>'), '<tweaked/>')\n"
        "T.eq('hooks work afterwards', DB:open('xml', 'hooked/a'), '<from wren/>')\n";
    GameFolder game;
    if (c.outer.empty()) game.write("mods/load_at_start", "");
    RunResult run = run_game(game, base, mod, lua);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_LUA_CHECKS(run);
    if (!c.line.empty()) {
      const std::vector<std::string> lines = messages_of(run.out, c.level);
      ASSERT_FALSE(lines.empty()) << run.out;
      for (const std::string& line : lines) EXPECT_EQ(line, c.line) << run.out;
    }
  }
}

// A short limit stops a loop that would run on; 0 lets a loop that ends after a moment finish,
// and so does the default that an invalid value leaves in place (with one warning).
TEST(WrenCallsTest, TheTimeLimitIsASetting) {
  // Runs for 2.5 seconds of processor time: past two limits of 1 second, by when the watchdog
  // has certainly stopped it, and far below the default.
  const std::string base =
      "class BaseTweaker {\n"
      "  static tweak(n, e, t) {\n"
      "    if (t == \"<loop/>\") {\n"
      "      var start = System.clock\n"
      "      while (System.clock - start < 2.5) {}\n"
      "      return \"<finished/>\"\n"
      "    }\n"
      "    return t\n"
      "  }\n"
      "}\n";
  struct Case {
    const char* value;
    bool stopped;
    std::string warning;
  };
  auto invalid = [](const std::string& value) {
    return "MOX_WREN_TIME_LIMIT='" + value +
           "' is not a whole number of seconds: Wren calls stay limited to 10 seconds";
  };
  const std::vector<Case> cases = {
      {"1", true, ""},
      {"0", false, ""},
      {"ten", false, invalid("ten")},
      {"-1", false, invalid("-1")},
      {"2.5", false, invalid("2.5")},
      {"", false, invalid("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MOX_WREN_TIME_LIMIT=") + c.value);
    moxtest::RunOptions options;
    options.env["MOX_WREN_TIME_LIMIT"] = c.value;
    GameFolder game;
    RunResult run = run_game(game, base, "",
                             "T.eq('the loop', Engine.parse_xml('l/l', 'xml', '<loop/>'), '" +
                                 std::string(c.stopped ? "<loop/>" : "<finished/>") + "')\n"
                                 "T.eq('the next file', Engine.parse_xml('n/n', 'xml', '<n/>'), "
                                 "'<n/>')\n",
                             options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_LUA_CHECKS(run);
    const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
    if (c.stopped) {
      EXPECT_EQ(errors, (std::vector<std::string>{
                            "Wren code ran for more than 1 second without returning: stopped "
                            "(MOX_WREN_TIME_LIMIT sets the limit)",
                            "Wren tweak file failed: runtime error!"}))
          << run.out;
    } else {
      EXPECT_TRUE(errors.empty()) << run.out;
    }
    const std::vector<std::string> warnings = messages_of(run.out, "WARNING");
    if (c.warning.empty())
      EXPECT_TRUE(warnings.empty()) << run.out;
    else
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << run.out;
  }
}
