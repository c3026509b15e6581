// End to end: the SDK's example plugin, built from the installed package by the fixture test
// PluginSdk.InstallAndBuildTheExample, loads into the game, adds its function and counts frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::run_host;

TEST(PluginSdkTest, ExamplePluginBuiltFromThePackageLoadsAndRuns) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write_main(
      "local ok, version = mox.load_native('" MOX_SDK_EXAMPLE_PLUGIN "')\n"
      "T.eq('loaded', ok, true)\n"
      "T.eq('version pushed', version, 'example 1.0')\n"
      "T.eq('greets', example.greet('mod'), 'hello, mod')\n"
      "function engine_update(frame)\n"
      "  if frame == 3 then\n"
      "    T.eq('counted every frame', example.frames(), 3)\n"
      "    T.done()\n"
      "  end\n"
      "end\n");
  RunOptions options;
  options.frames = 3;
  RunResult run = run_host(game, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  auto logs = messages_of(run.out, "Log");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "example plugin ready"), logs.end()) << run.out;
}
