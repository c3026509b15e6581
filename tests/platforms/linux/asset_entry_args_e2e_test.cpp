// End to end: the Idstring arguments of the functions that register and remove files must be
// userdata that hold an idstring; a smaller userdata is refused, not read past its end.
#include <gtest/gtest.h>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;

TEST(AssetEntryArgumentsTest, UserdataSmallerThanAnIdstringIsAnArgumentError) {
  GameFolder game;
  game.write("mods/a.bin", "file A");
  RunResult run = moxtest::run_script(game,
      "local I, small = Idstring, newproxy(false)\n"
      "local cases = {\n"
      "  {'create_entry ext', function() DB:create_entry(small, I('a'), 'mods/a.bin') end, 1},\n"
      "  {'create_entry name', function() DB:create_entry(I('unit'), small, 'mods/a.bin') end, 2},\n"
      "  {'remove_entry ext', function() DB:remove_entry(small, I('a')) end, 1},\n"
      "  {'remove_entry name', function() DB:remove_entry(I('unit'), small) end, 2},\n"
      "  {'db_create_entry ext', function() mox.db_create_entry(DB, small, I('a'), 'mods/a.bin') end, 2},\n"
      "  {'db_create_entry name', function() mox.db_create_entry(DB, I('unit'), small, 'mods/a.bin') end, 3},\n"
      "}\n"
      "for _, c in ipairs(cases) do\n"
      "  local ok, err = mox.pcall(c[2])\n"
      "  T.eq(c[1] .. ' refused', ok, false)\n"
      "  T.match(c[1] .. ' names the argument', err,\n"
      "          'bad argument #' .. c[3] .. \" to '.-' %(Idstring expected, got userdata%)\")\n"
      "end\n"
      "DB:create_entry(I('unit'), I('units/kept'), 'mods/a.bin')\n"
      "T.eq('an Idstring is still taken', DB:open('unit', 'units/kept'), 'file A')\n"
      "mox.db_create_entry(DB, I('unit'), I('units/ex'), 'mods/a.bin')\n"
      "T.eq('by both', DB:open('unit', 'units/ex'), 'file A')\n"
      "DB:remove_entry(I('unit'), I('units/kept'))\n"
      "T.eq('and removed', DB:open('unit', 'units/kept'), nil)\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}
