// End to end: native plugins loaded with mox.load_native into the stand-in host — statuses and
// pushed values, wiring into every state and the per-frame update, each failure message, and
// the log export that plugins call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::LogLine;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::log_lines;
using moxtest::messages_of;
using moxtest::run_host;

namespace {

// Loader log lines and error messages repeat the path exactly as it was passed in, so tests build
// their expected text with this same function.
std::string plugin(const std::string& name) {
  return std::string(MOX_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// Lua that sets the global `name` to the path of that test plugin.
std::string path_global(const std::string& name) {
  // The path goes unescaped into a single-quoted Lua literal, so a plugin directory with a quote
  // or backslash in its name would break each script built from this.
  return name + " = '" + plugin(name) + "'\n";
}

// Some tests bring a base mod of their own; the host ends when its frames are over.
RunResult run_main(const GameFolder& game, const std::string& lua, RunOptions options = {}) {
  moxtest::ScriptOptions script;
  script.base = moxtest::BaseLua::IfMissing;
  script.ending = moxtest::Ending::DoneOnly;
  script.run = std::move(options);
  return run_script(game, lua, script);
}

// Counts whole-line matches, not substrings: a log line with extra text before or after does not
// count.
size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

// The plugin pushes 'pushed' and its set-up count, so three values are the status plus those two.
// A third value of 1 on the first load shows that set-up ran before the push function. The second
// load must run only the push function, so both counters stay at 1.
TEST(PluginTest, LoadingTwiceGivesTheStatusThenThePushedValuesAgain) {
  GameFolder game;
  RunResult run = run_main(game, path_global("good_plugin") +
      "local first = {mox.load_native(good_plugin)}\n"
      "T.eq('first status', first[1], true)\n"
      "T.eq('first pushed', first[2], 'pushed')\n"
      "T.eq('set up before pushing', first[3], 1)\n"
      "T.eq('three values', #first, 3)\n"
      "local again = {mox.load_native(good_plugin)}\n"
      "T.eq('second status', again[1], 'Already loaded')\n"
      "T.eq('pushed again', again[2], 'pushed')\n"
      "T.eq('still three', #again, 3)\n"
      "T.eq('set up once', good_plugin_table.setups(), 1)\n"
      "T.eq('added to this state once', good_plugin_table.init_states(), 1)\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto logs = messages_of(run.out, "Log");
  // The script loads the same path twice, yet one loading line is expected: the 'Already loaded'
  // path must return before that line is logged.
  EXPECT_EQ(count_of(logs, "Loading binary extension " + plugin("good_plugin")), 1u) << run.out;
  EXPECT_EQ(count_of(logs, "test plugin good_plugin set up"), 1u) << run.out;
}

// select('#', ...) also counts trailing nils, which the length of a table would not show reliably,
// so a stray nil after the status would make the count 2.
TEST(PluginTest, WithoutPushFunctionOnlyTheStatusIsReturned) {
  GameFolder game;
  RunResult run = run_main(game, path_global("nopush_plugin") +
      "local function counted(...) return select('#', ...), ... end\n"
      "local n, status = counted(mox.load_native(nopush_plugin))\n"
      "T.eq('one value', n, 1)\n"
      "T.eq('it is true', status, true)\n"
      "local n2, status2 = counted(mox.load_native(nopush_plugin))\n"
      "T.eq('again one value', n2, 1)\n"
      "T.eq('already loaded', status2, 'Already loaded')\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Plugins are known by the path text as given, not by the file it leads to. The dynamic linker
// maps the one file only once, so both loads share the plugin's static counters; that is why
// setups and init_states reach 2 rather than 1 in two separate copies.
TEST(PluginTest, TwoPathSpellingsOfOneFileAreTwoPlugins) {
  GameFolder game;
  const std::string dotted = std::string(MOX_TEST_PLUGIN_DIR) + "/./good_plugin.so";
  RunResult run = run_main(game, path_global("good_plugin") +
      "T.eq('plain path', mox.load_native(good_plugin), true)\n"
      "T.eq('dotted path loads anew', mox.load_native('" + dotted + "'), true)\n"
      "T.eq('set up twice', good_plugin_table.setups(), 2)\n"
      "T.eq('both added to this state', good_plugin_table.init_states(), 2)\n"
      "T.eq('each path is known now', mox.load_native('" + dotted + "'), 'Already loaded')\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// init_states follows the number of states that got the plugin: the main state and `before` give
// 2, and `later` raises it to 3 without another load call.
TEST(PluginTest, EveryActiveStateAndEveryLaterStateGetsThePlugin) {
  GameFolder game;
  // Each new state runs this entry script, so its log line records whether the plugin table
  // already existed at that moment.
  game.write("mods/base/base.lua", "log('base sees', type(good_plugin_table))\n");
  RunResult run = run_main(game, path_global("good_plugin") +
      "local before = Engine.new_state()\n"
      "mox.load_native(good_plugin)\n"
      "T.eq('main and the other state', good_plugin_table.init_states(), 2)\n"
      "local ok, kind = Engine.eval(before, 'return type(good_plugin_table)')\n"
      "T.eq('state made before the load', kind, 'table')\n"
      "local later = Engine.new_state()\n"
      "T.eq('a state made later', good_plugin_table.init_states(), 3)\n"
      "local ok2, kind2 = Engine.eval(later, 'return type(good_plugin_table)')\n"
      "T.eq('has it', kind2, 'table')\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  // The main state and the first extra state ran their entry script before the load; the
  // later state had the plugin before its entry script ran.
  std::vector<std::string> want{"base sees    nil", "base sees    nil", "base sees    table"};
  EXPECT_EQ(messages_of(run.out, "Lua"), want) << run.out;
}

// In each frame the plugin's update comes before engine_update, so the counter already equals the
// frame number there: 1 in frame 1, 4 in frame 4. Engine.eval gives its result as text, hence the
// comparison with the string 'nil' for the unset global in the other state.
TEST(PluginTest, UpdateRunsOncePerFrameWithTheMainState) {
  GameFolder game;
  RunOptions options;
  options.frames = 4;
  RunResult run = run_main(game, path_global("good_plugin") + path_global("nopush_plugin") +
      "local other = Engine.new_state()\n"
      "mox.load_native(good_plugin)\n"
      "mox.load_native(nopush_plugin)\n"
      "T.eq('no update before the first frame', good_plugin_table.updates(), 0)\n"
      "function engine_update(frame)\n"
      "  T.eq('frame ' .. frame, good_plugin_table.updates(), frame)\n"
      "  T.eq('main state marked ' .. frame, good_plugin_frames, frame)\n"
      "  if frame == 4 then\n"
      "    local ok, marked = Engine.eval(other, 'return good_plugin_frames')\n"
      "    T.eq('other state never updated', marked, 'nil')\n"
      "    T.eq('second plugin too', nopush_plugin_frames, 4)\n"
      "    T.done()\n"
      "  end\n"
      "end\n",
      options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  // Once at the end of the script, once in frame 4.
  auto lines = moxtest::lines_of(run.err);
  // The T.done() appended by run_main gives one such line by itself. Requiring two proves that
  // frame 4 was reached and the checks in engine_update ran.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("CHECKS DONE", 0) == 0; }),
            2)
      << run.err;
}

// A plugin loaded by another plugin while a new state is set up: the load itself adds it to
// every state, the new one included, and the set-up's own walk over the plugins does not add
// it again.
TEST(PluginTest, APluginLoadedDuringAStatesSetUpReachesEachStateOnce) {
  GameFolder game;
  RunResult run = run_main(game, path_global("good_plugin") + path_global("reentrant_plugin") +
      "load_in_next_state = good_plugin\n"
      "mox.load_native(reentrant_plugin)\n"
      "T.eq('not loaded by the first set-up', good_plugin_table, nil)\n"
      "local during = Engine.new_state()\n"
      "T.eq('the main state and the new one', good_plugin_table.init_states(), 2)\n"
      "local ok, kind = Engine.eval(during, 'return type(good_plugin_table)')\n"
      "T.eq('the new state has it', kind, 'table')\n"
      "Engine.new_state()\n"
      "T.eq('a later state once more', good_plugin_table.init_states(), 3)\n"
      "T.eq('the loading plugin reached all three', reentrant_plugin_table.init_states(), 3)\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// A plugin loaded from another plugin's update is in every state at once, and has its first
// update in the next frame.
TEST(PluginTest, APluginLoadedDuringTheUpdatesIsUpdatedFromTheNextFrame) {
  GameFolder game;
  RunOptions options;
  options.frames = 3;
  RunResult run = run_main(game, path_global("good_plugin") + path_global("reentrant_plugin") +
      "mox.load_native(reentrant_plugin)\n"
      "load_in_update = good_plugin\n"
      "function engine_update(frame)\n"
      "  if frame == 1 then\n"
      "    T.eq('loaded in the first frame', type(good_plugin_table), 'table')\n"
      "    T.eq('added to the main state', good_plugin_table.init_states(), 1)\n"
      "    T.eq('not updated in that frame', good_plugin_table.updates(), 0)\n"
      "  elseif frame == 2 then\n"
      "    T.eq('updated from the next', good_plugin_table.updates(), 1)\n"
      "    T.eq('the loading plugin each frame', reentrant_plugin_table.updates(), 2)\n"
      "    T.finish()\n"
      "  end\n"
      "end\n",
      options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// IO.load_plugin on the game thread outside a state's set-up loads at once; during a set-up
// (base.lua calling into Wren) and on an engine loader thread (a tweak) it returns null and
// the load waits for the start of the next frame, in request order, before the plugins'
// updates. A queued load that fails is logged.
TEST(PluginTest, WrenLoadsOffTheGameThreadOrDuringASetUpWaitForTheNextFrame) {
  GameFolder game;
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger, IO\n"
             "import \"base/native/LuaInterface_001\" for LuaInterface\n"
             "class Loader {\n"
             "  construct new() {}\n"
             "  load(path) {\n"
             "    Logger.log(\"returned %(IO.load_plugin(path))\")\n"
             "    return \"called\"\n"
             "  }\n"
             "}\n"
             "LuaInterface.register_object(\"loader\", Loader.new())\n"
             "class BaseTweaker {\n"
             "  static tweak(n, e, t) {\n"
             "    for (path in t.split(\"|\")) Loader.new().load(path)\n"
             "    return \"<a/>\"\n"
             "  }\n"
             "}\n");
  // Both states' set-ups ask; the second request finds the plugin loaded by the first.
  game.write("mods/base/base.lua",
             "mox.wren_io.invoke('base', 'loader', nil, 'load', '" + plugin("nopush_plugin") + "')\n");
  RunOptions options;
  options.frames = 3;
  RunResult run = run_main(game,
      "T.eq('not loaded during the set-up', nopush_plugin_table, nil)\n"
      "local other = Engine.new_state()\n"
      "Engine.parse_xml_threads(1, 1, 'x', 'xml', '" + plugin("good_plugin") + "|" +
          plugin("norevision_plugin") + "')\n"
      "T.eq('not loaded by the loader thread', good_plugin_table, nil)\n"
      "mox.wren_io.invoke('base', 'loader', nil, 'load', '" + plugin("pushlies_plugin") + "')\n"
      "T.eq('loaded at once here', type(pushlies_plugin_table), 'table')\n"
      "function engine_update(frame)\n"
      "  T.eq('in the next frame', type(good_plugin_table), 'table')\n"
      "  T.eq('in both states', good_plugin_table.init_states(), 2)\n"
      "  local ok, kind = Engine.eval(other, 'return type(good_plugin_table)')\n"
      "  T.eq('the other state has it', kind, 'table')\n"
      "  T.eq('updated in that frame already', good_plugin_frames, 1)\n"
      "  T.eq('the set-up\\'s load too', nopush_plugin_table.init_states(), 2)\n"
      "  T.finish()\n"
      "end\n",
      options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto wren = messages_of(run.out, "Log");
  EXPECT_EQ(count_of(wren, "[WREN] returned null"), 4u) << run.out;
  EXPECT_EQ(count_of(wren, "IO.load_plugin: " + plugin("nopush_plugin") +
                               " is loaded at the start of the next frame: called during the "
                               "set-up of a Lua state"),
            2u)
      << run.out;
  EXPECT_EQ(count_of(wren, "IO.load_plugin: " + plugin("good_plugin") +
                               " is loaded at the start of the next frame: called off the game "
                               "thread"),
            1u)
      << run.out;
  // In request order, after the one loaded at once.
  std::vector<std::string> loads;
  for (const std::string& line : wren)
    if (line.rfind("Loading binary extension ", 0) == 0) loads.push_back(line.substr(25));
  EXPECT_EQ(loads, (std::vector<std::string>{plugin("pushlies_plugin"), plugin("nopush_plugin"),
                                             plugin("good_plugin"), plugin("norevision_plugin")}))
      << run.out;
  EXPECT_EQ(count_of(messages_of(run.out, "FATAL ERROR"),
                     "LoadPlugin: " + plugin("norevision_plugin") +
                         " : Missing export OBRX_API_REVISION"),
            1u)
      << run.out;
}

// Each path is tried twice in one run, so the second attempt would show it if a failed load had
// been remembered as loaded. The texts after "ERR" for the unresolved and missing plugins come
// from the system's dynamic linker, so they depend on the C library.
TEST(PluginTest, EveryFailureRaisesItsMessageAndLeavesNothingLoaded) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {plugin("norevision_plugin"), "Missing export OBRX_API_REVISION"},
      {plugin("revision2_plugin"), "Unsupported revision 2 - you probably need to update Obrix"},
      {plugin("noinitstate_plugin"), "Invalid dlhandle - missing setup_state func!"},
      {plugin("nosetup_plugin"), "Invalid dlhandle - missing initfunc!"},
      {plugin("unresolved_plugin"),
       "Failed to load module: ERR" + plugin("unresolved_plugin") +
           ": undefined symbol: obrix_test_symbol_defined_nowhere"},
      {plugin("missing_plugin"), "Failed to load module: ERR" + plugin("missing_plugin") +
                                     ": cannot open shared object file: No such file or directory"},
      {plugin("pushlies_plugin"),
       "Obrix_Plugin_PushLua of " + plugin("pushlies_plugin") + " returned 5 but pushed 1 values"},
  };
  for (const auto& c : cases) {
    GameFolder game;
    // Path and message are pasted into single-quoted Lua strings, so a new case must not contain
    // quotes, backslashes or line breaks.
    RunResult run = run_main(game,
        "local path = '" + c.path + "'\n"
        "for attempt = 1, 2 do\n"
        "  local ok, err = mox.pcall(mox.load_native, path)\n"
        "  T.eq('fails ' .. attempt, ok, false)\n"
        "  T.eq('message ' .. attempt, err, '" + c.message + "')\n"
        "end\n"
        "Engine.quit(0)\n");
    SCOPED_TRACE(c.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LUA_CHECKS(run);
    // The push check comes after the load: that plugin is loaded and not tried again.
    const size_t tries = c.path == plugin("pushlies_plugin") ? 1u : 2u;
    // For pushlies_plugin the second call finds the plugin loaded, logs no new loading line, and
    // fails again with the same message when its push function is called.
    EXPECT_EQ(count_of(messages_of(run.out, "Log"), "Loading binary extension " + c.path), tries)
        << run.out;
  }
}

// The first call is wrapped in a function so that Lua can find the name load_native for the
// message; called directly by pcall it has no name to report. The number case shows that the
// loader is stricter than Lua's usual string arguments, which accept numbers. T.match takes Lua
// patterns, hence the %( escapes.
TEST(PluginTest, LoadNativeNeedsAStringPath) {
  GameFolder game;
  RunResult run = run_main(game,
      "local ok, err = mox.pcall(function() mox.load_native() end)\n"
      "T.match('missing path', err,\n"
      "        \"bad argument #1 to 'load_native' %(string expected, got no value%)\")\n"
      "local ok2, err2 = mox.pcall(mox.load_native, 12)\n"
      "T.match('number', err2, 'string expected, got number')\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Levels -1, 0 and 5 are sent as well but must produce no line, so the loop adds four lines, not
// seven. Line number 0 means no number: the position then ends after the file name.
TEST(PluginLoggerTest, WritesLevelsOneToFourWithThePluginsPosition) {
  GameFolder game;
  const std::string long_name(300, 'f');
  RunResult run = run_main(game, path_global("good_plugin") +
      "mox.load_native(good_plugin)\n"
      "for level = -1, 5 do\n"
      "  good_plugin_table.log('level ' .. level, level, 'plug.cpp', 10 + level)\n"
      "end\n"
      "good_plugin_table.log('no line', 1, 'plug.cpp', 0)\n"
      "good_plugin_table.log('long name', 3, '" + long_name + "', 7)\n"
      "Engine.quit(0)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  std::vector<LogLine> plugin_lines;
  for (const LogLine& line : log_lines(run.out))
    if (line.position.rfind("ExtModSO ", 0) == 0) plugin_lines.push_back(line);
  // The cut applies to the label before the line number is added: "ExtModSO " takes 9 characters,
  // so 246 of the 300 f's remain, and ":7" still follows.
  const std::string cut_label = ("ExtModSO " + long_name).substr(0, 255);
  struct Want {
    const char* type;
    std::string position, message;
  } want[] = {
      {"Log", "", "test plugin good_plugin set up"},  // position checked below
      {"Log", "ExtModSO plug.cpp:11", "level 1"},
      {"Lua", "ExtModSO plug.cpp:12", "level 2"},
      {"WARNING", "ExtModSO plug.cpp:13", "level 3"},
      {"FATAL ERROR", "ExtModSO plug.cpp:14", "level 4"},
      {"Log", "ExtModSO plug.cpp", "no line"},
      {"WARNING", cut_label + ":7", "long name"},
  };
  // Fatal on purpose, because the indexing below needs exactly these seven lines: one from set-up,
  // four levels and two extra calls.
  ASSERT_EQ(plugin_lines.size(), std::size(want)) << run.out;
  // Only the source path and the colon are compared, so edits that move the log call in the
  // plugin's source do not break the test.
  EXPECT_EQ(plugin_lines[0].position.rfind("ExtModSO " MOX_TEST_PLUGIN_SOURCE ":", 0), 0u)
      << plugin_lines[0].position;
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(plugin_lines[i].type, want[i].type) << i;
    if (i > 0) {
      EXPECT_EQ(plugin_lines[i].position, want[i].position) << i;
    }
    EXPECT_EQ(plugin_lines[i].message, want[i].message) << i;
  }
}
