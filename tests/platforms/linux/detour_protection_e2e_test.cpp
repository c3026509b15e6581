// End to end: the loader's detours change no code protection once installed, however often the
// engine calls them: creating Lua states, DB:has, XML parses and frames all run through detours
// that take themselves out around each call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;

namespace {

// The mprotect calls the loader made in a run of the host doing `count` of each kind of call,
// from start-up to exit (installing and removing the detours included).
uintmax_t protection_changes(int count) {
  GameFolder game;
  const std::string n = std::to_string(count);
  const std::string log = game.path() + "/mprotect.log";
  moxtest::ScriptOptions options;
  options.base = moxtest::BaseLua::Untouched;  // the loader runs without a base mod here
  options.run.also_preload = MOX_MPROTECT_COUNTER;
  options.run.env["MOX_TEST_MPROTECT_LOG"] = log;
  options.run.frames = count;
  RunResult run = moxtest::run_script(game,
      "for i = 1, " + n + " do Engine.close_state(Engine.new_state()) end\n"
      "for i = 1, " + n + " do Engine.close_state(Engine.new_state(), 'loader') end\n"
      "for i = 1, " + n + " do DB:has('unit', 'units/none') end\n"
      "for i = 1, " + n + " do Engine.parse_xml('units/all', 'xml', '<a/>') end\n"
      "for i = 1, " + n + " do DB:open('unit', 'units/none', 1 + i % 5) end\n",
      options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(log, error);
  return error ? 0 : size;
}

}  // namespace

TEST(DetourProtectionTest, CallsThroughTheDetoursChangeNoProtection) {
  const uintmax_t once = protection_changes(1);
  // Installing the detours at start-up does change protection: the count is live.
  EXPECT_GT(once, 0u);
  EXPECT_EQ(protection_changes(40), once);
}
