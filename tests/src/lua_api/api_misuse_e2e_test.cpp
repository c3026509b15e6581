// End to end: misuse of the protected-call and loader functions ends in a Lua error, never in
// a crash or a hang of the game.
#include <gtest/gtest.h>

#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {


}  // namespace

// Without a handler the call once ran with -1 arguments: a crash for a C function, an endless
// loop for a vararg Lua function, a call "succeeding" for another. One run each.
TEST(ProtectedCallMisuseTest, XpcallWithoutHandlerIsAnArgumentError) {
  struct Case {
    const char* name;
    const char* function;
  } cases[] = {{"C function", "print"},
               {"vararg function", "function(...) return ... end"},
               {"failing function", "function() error('ran') end"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder game;
    RunResult run = run_script(game, std::string("local ok, err = mox.pcall(mox.xpcall, ") +
        c.function + ")\n"
        "T.eq('refused', ok, false)\n"
        "T.match('argument 2', err, \"bad argument #2 to '.-' %(value expected%)\")\n");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_LUA_CHECKS(run);
  }
  GameFolder game;
  RunResult run = run_script(game,
      "local ok, got = mox.xpcall(function(a, b) return a + b end, print, 2, 3)\n"
      "T.eq('with a handler it runs', tostring(ok) .. ',' .. tostring(got), 'true,5')\n"
      "local ok2, handled = mox.xpcall(error, function(m) return 'handled ' .. m end, 'x', 0)\n"
      "T.eq('and the handler sees errors', tostring(ok2) .. ',' .. tostring(handled),\n"
      "     'false,handled x')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// A game whose Lua does not export lua_loadx: mox.vm.load says so instead of calling address 0;
// the other loaders do not need it.
TEST(VmMisuseTest, LoadWithoutTheHostsLuaLoadxIsALuaError) {
  GameFolder game;
  game.write("scripts/one.lua", "return 1\n");
  moxtest::ScriptOptions options;
  options.run.executable = MOX_HOST_DIR "/no_exports/vorlund_release";
  RunResult run = run_script(game,
      "local ok, err = mox.pcall(mox.vm.load, 'return 1')\n"
      "T.eq('load fails', ok, false)\n"
      "T.match('saying why', err, 'mox%.vm%.load: .*lua_loadx')\n"
      "local again = mox.pcall(mox.vm.load, 'return 2', '=named')\n"
      "T.eq('every time', again, false)\n"
      "T.eq('loadfile still works', mox.vm.loadfile('scripts/one.lua')(), 1)\n",
      options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.signal, 0);
  EXPECT_LUA_CHECKS(run);
}
