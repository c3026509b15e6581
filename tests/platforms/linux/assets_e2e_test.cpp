// End to end: files registered under an asset's name, served through the detours on the
// engine's five asset-opening functions and its existence query, against the stand-in host
// and a bundle database written for each test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "asset_fixture.h"
#include "fixtures.h"
#include "game_folder.h"
#include "scriptdata/FontData.h"
#include "scriptdata/ScriptData.h"

using moxtest::GameFolder;
using moxtest::RunResult;

namespace {

// A game folder whose bundles hold units/bundled.unit ("bundle bytes"), with the registered
// files the tests use under mods/.
void prepare(const GameFolder& game) {
  game.write("mods/base/base.lua", "");
  moxtest::assets::Manifest manifest;
  // Two assets share the extension and the bundle name all_1 but differ in content, so a test that
  // overrides units/bundled can open units/other and see that only the named asset changed.
  manifest.assets.push_back({"units/bundled", "unit", 0, {{"all_1", "bundle bytes"}}});
  manifest.assets.push_back({"units/other", "unit", 0, {{"all_1", "other bundled"}}});
  moxtest::assets::write_assets(game.path(), manifest);
  // The two files hold different text, so the bytes an open returns tell which registration served
  // it.
  game.write("mods/a.bin", "file A");
  game.write("mods/b.bin", "file B");
}

// Lua helpers: read a file of the game folder; open an asset through every variant and
// collect the distinct answers.
const char* kHelpers =
    "local function file(path) local f = assert(io.open(path, 'rb')) local s = f:read('*a')\n"
    "  f:close() return s end\n"
    "local function all_variants(name, ext, want)\n"
    "  for v = 1, 5 do T.eq(name .. '.' .. ext .. ' variant ' .. v, DB:open(ext, name, v), want) end\n"
    "end\n"
    "local I = Idstring\n";

// Looks for text anywhere inside a single message of the given type, which suits messages whose
// tail varies, such as a recode failure with its reason after the path. It is false when there are
// no messages of that type.
bool has_message(const RunResult& run, const std::string& type, const std::string& text) {
  const auto messages = moxtest::messages_of(run.out, type);
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

}  // namespace

TEST(AssetEntriesTest, RegisteredFilesTakePrecedenceAndEntriesCanBeReplacedAndRemoved) {
  GameFolder game;
  prepare(game);
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "all_variants('units/bundled', 'unit', 'bundle bytes')\n"
      "T.eq('unknown asset is not open', DB:open('unit', 'units/none'), nil)\n"
      "DB:create_entry(I('unit'), I('units/bundled'), 'mods/a.bin')\n"
      "all_variants('units/bundled', 'unit', 'file A')\n"
      "DB:create_entry(I('unit'), I('units/bundled'), 'mods/b.bin')\n"
      "all_variants('units/bundled', 'unit', 'file B')\n"
      "T.eq('other bundled asset untouched', DB:open('unit', 'units/other'), 'other bundled')\n"
      "DB:remove_entry(I('unit'), I('units/nothing'))\n"
      "T.eq('removing an unknown entry keeps the others', DB:open('unit', 'units/bundled'), 'file B')\n"
      "DB:remove_entry(I('unit'), I('units/bundled'))\n"
      "all_variants('units/bundled', 'unit', 'bundle bytes')\n"
      "DB:create_entry(I('texture'), I('new/asset'), 'mods/a.bin')\n"
      "T.eq('a new asset by registration alone', DB:open('texture', 'new/asset'), 'file A')\n"
      "local s2 = Engine.new_state()\n"
      "T.eq('seen from another state', select(2, Engine.eval(s2, \"return DB:open('texture', 'new/asset')\")), 'file A')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(AssetEntriesTest, ExistenceQueryAndMissingRegisteredFile) {
  GameFolder game;
  prepare(game);
  game.write_main(std::string(kHelpers) +
      "T.eq('bundled asset exists', DB:has(I('unit'), I('units/bundled')), true)\n"
      "T.eq('text arguments', DB:has('unit', 'units/bundled'), true)\n"
      "T.eq('unknown asset', DB:has('unit', 'units/ghost'), false)\n"
      "DB:create_entry(I('unit'), I('units/ghost'), 'mods/missing.bin')\n"
      "T.eq('registered pair exists though its file is missing', DB:has('unit', 'units/ghost'), true)\n"
      "for v = 1, 5 do\n"
      "  local ok, err = mox.pcall(DB.open, DB, 'unit', 'units/ghost', v)\n"
      "  T.eq('open of the missing file fails, variant ' .. v, ok, false)\n"
      "  T.match('the engine reports it', err, 'asset open failed')\n"
      "end\n"
      "DB:remove_entry(I('unit'), I('units/ghost'))\n"
      "T.eq('gone after removal', DB:has('unit', 'units/ghost'), false)\n"
      "for _, recode in ipairs({'scriptdata', 'font'}) do\n"
      "  mox.db_create_entry(DB, I('menu'), I('gui/folder'), 'mods/folder', {recode_type = recode})\n"
      "  local ok, err = mox.pcall(DB.open, DB, 'menu', 'gui/folder')\n"
      "  T.eq('an unreadable ' .. recode .. ' file fails the open', ok, false)\n"
      "  T.match('reported by the engine, ' .. recode, err, 'asset open failed')\n"
      "end\n"
      "T.finish()\n");
  // A directory exists but cannot be read as a file: reported like a missing file, not
  // recoded as if it were empty.
  std::filesystem::create_directories(game.at("mods/folder"));
  RunResult run = moxtest::run_host(game);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_TRUE(has_message(run, "FATAL ERROR", "Cannot open registered asset mods/missing.bin"))
      << run.out;
  const auto errors = moxtest::messages_of(run.out, "FATAL ERROR");
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "Cannot open registered asset mods/folder"), 2)
      << run.out;
  EXPECT_FALSE(has_message(run, "FATAL ERROR", "Cannot recode registered asset")) << run.out;
}

// A named pipe or a device registered as an asset's file is refused before anything opens it:
// the engine's open of a pipe without a writer, or a read of /dev/zero, would never end.
TEST(AssetEntriesTest, APipeOrADeviceIsRefusedWithoutBlocking) {
  GameFolder game;
  prepare(game);
  ASSERT_EQ(mkfifo(game.at("mods/pipe").c_str(), 0600), 0);
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "local cases = {\n"
      "  {'plain pipe', 'mods/pipe'}, {'scriptdata pipe', 'mods/pipe', 'scriptdata'},\n"
      "  {'plain device', '/dev/zero'}, {'font device', '/dev/zero', 'font'},\n"
      "}\n"
      "for i, c in ipairs(cases) do\n"
      "  mox.db_create_entry(DB, I('unit'), I('units/special' .. i), c[2], {recode_type = c[3]})\n"
      "  local ok, err = mox.pcall(DB.open, DB, 'unit', 'units/special' .. i)\n"
      "  T.eq(c[1] .. ' fails the open', ok, false)\n"
      "  T.match(c[1] .. ' is reported by the engine', err, 'asset open failed')\n"
      "end\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto errors = moxtest::messages_of(run.out, "FATAL ERROR");
  for (const std::string path : {"mods/pipe", "/dev/zero"}) {
    const std::string message = "Cannot open registered asset " + path + ": not a regular file";
    EXPECT_EQ(std::count(errors.begin(), errors.end(), message), 2) << run.out;
  }
}

TEST(AssetEntriesTest, ArgumentsAndRecodeTypes) {
  GameFolder game;
  prepare(game);
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "local cases = {\n"
      "  {'DB:create_entry drops options', function(k) DB:create_entry(I('unit'), I(k), 'mods/a.bin', {recode_type = 'scriptdata'}) end},\n"
      "  {'recode_type table', function(k) mox.db_create_entry(DB, I('unit'), I(k), 'mods/a.bin', {recode_type = {}}) end},\n"
      "  {'recode_type boolean', function(k) mox.db_create_entry(DB, I('unit'), I(k), 'mods/a.bin', {recode_type = true}) end},\n"
      "  {'no options', function(k) mox.db_create_entry(DB, I('unit'), I(k), 'mods/a.bin') end},\n"
      "  {'options not a table', function(k) mox.db_create_entry(DB, I('unit'), I(k), 'mods/a.bin', 'font') end},\n"
      "}\n"
      "for i, c in ipairs(cases) do\n"
      "  c[2]('plain/' .. i)\n"
      "  T.eq(c[1] .. ': served unchanged', DB:open('unit', 'plain/' .. i), 'file A')\n"
      "end\n"
      "for _, bad in ipairs({'Scriptdata', 'FONT', '5'}) do\n"
      "  local ok, err = mox.pcall(mox.db_create_entry, DB, I('unit'), I('bad'), 'mods/a.bin', {recode_type = bad})\n"
      "  T.eq('recode_type ' .. bad .. ' raises', ok, false)\n"
      "  T.match('recode_type ' .. bad .. ' named', err, \"Unknown recode type '\" .. bad .. \"'\")\n"
      "end\n"
      "local ok, err = mox.pcall(mox.db_create_entry, DB, I('unit'), I('bad'), 'mods/a.bin', {recode_type = 5})\n"
      "T.match('a number is taken as its text', err, \"Unknown recode type '5'\")\n"
      "T.eq('a rejected registration registers nothing', DB:has('unit', 'bad'), false)\n"
      "ok, err = mox.pcall(DB.create_entry, DB, 'unit', I('x'), 'mods/a.bin')\n"
      "T.match('ext must be userdata', err, 'bad argument #2.*userdata expected')\n"
      "ok, err = mox.pcall(DB.create_entry, DB, I('unit'), 'x', 'mods/a.bin')\n"
      "T.match('name must be userdata', err, 'bad argument #3.*userdata expected')\n"
      "ok, err = mox.pcall(DB.create_entry, DB, I('unit'), I('x'), {})\n"
      "T.match('path must be a string', err, 'bad argument #4.*string expected')\n"
      "ok, err = mox.pcall(DB.remove_entry, DB, I('unit'), 7)\n"
      "T.match('remove_entry checks its name', err, 'bad argument #3.*userdata expected')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// 32-bit files registered for recoding reach the engine in the 64-bit layout; registered
// again as plain files they arrive unchanged.
TEST(AssetEntriesTest, ScriptdataAndFontAreRecodedTo64Bit) {
  GameFolder game;
  prepare(game);
  const std::string doc32 = sdtest::build_document(sdtest::rich_document(), true).bytes;
  sdtest::FontPlan font_plan;
  font_plan.glyphs = 95;
  font_plan.char_defs = 95;
  font_plan.kernings = 4;
  font_plan.byte_value = 0x5C;
  font_plan.name = "fonts/title";
  font_plan.values = {10, 20, 30, 40, 0xFFFFFFFF};
  const std::string font32 = sdtest::build_font(font_plan, true);
  const vldhook::scriptdata::ScriptData parsed(doc32.size(), sdtest::data_of(doc32));
  const std::string doc64 = parsed.GetRoot()->Serialise(false);
  const std::string font64 = sdtest::expected_font(font_plan).Export(false);
  ASSERT_FALSE(vldhook::scriptdata::determine_is_32bit(doc64.size(), sdtest::data_of(doc64)));
  ASSERT_FALSE(vldhook::scriptdata::font::FontData::is32bit(font64));
  ASSERT_TRUE(vldhook::scriptdata::font::FontData::is32bit(font32));
  game.write("mods/doc32.bin", doc32);
  game.write("mods/font32.bin", font32);
  game.write("want/doc64.bin", doc64);
  game.write("want/font64.bin", font64);
  game.write("mods/broken.bin", doc32.substr(0, 40));
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "mox.db_create_entry(DB, I('menu'), I('gui/main'), 'mods/doc32.bin', {recode_type = 'scriptdata'})\n"
      "mox.db_create_entry(DB, I('font'), I('fonts/title'), 'mods/font32.bin', {recode_type = 'font'})\n"
      "all_variants('gui/main', 'menu', file('want/doc64.bin'))\n"
      "all_variants('fonts/title', 'font', file('want/font64.bin'))\n"
      "DB:create_entry(I('menu'), I('gui/main'), 'mods/doc32.bin')\n"
      "T.eq('re-registered plain: unchanged', DB:open('menu', 'gui/main'), file('mods/doc32.bin'))\n"
      "mox.db_create_entry(DB, I('menu'), I('gui/broken'), 'mods/broken.bin', {recode_type = 'scriptdata'})\n"
      "local ok, err = mox.pcall(DB.open, DB, 'menu', 'gui/broken')\n"
      "T.eq('a malformed document fails the open', ok, false)\n"
      "T.match('reported by the engine', err, 'asset open failed')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The engine's report cannot name the file; the loader's log line does.
  EXPECT_TRUE(has_message(run, "FATAL ERROR", "Cannot recode registered asset mods/broken.bin: "))
      << run.out;
}

// Engine loader threads open through all five detours for a long run while the game thread
// registers and removes entries: every open answers with one of the contents it may have.
TEST(AssetEntriesTest, LoaderThreadsOpenWhileEntriesChange) {
  GameFolder game;
  prepare(game);
  RunResult run = moxtest::run_script(game, std::string(kHelpers) +
      "local N, THREADS = 20000, 16\n"
      "local toggles = 0\n"
      "local function churn()\n"
      "  toggles = toggles + 1\n"
      "  if toggles % 2 == 1 then\n"
      "    DB:create_entry(I('unit'), I('units/bundled'), 'mods/a.bin')\n"
      "    DB:create_entry(I('unit'), I('units/only_file'), 'mods/b.bin')\n"
      "  else\n"
      "    DB:remove_entry(I('unit'), I('units/bundled'))\n"
      "    DB:remove_entry(I('unit'), I('units/only_file'))\n"
      "  end\n"
      "  for k = 1, 20 do DB:create_entry(I('unit'), I('churn/' .. k), 'mods/a.bin') end\n"
      "  for k = 1, 20 do DB:remove_entry(I('unit'), I('churn/' .. k)) end\n"
      "end\n"
      "local opened, contents, failed = Engine.open_threads(THREADS, N, 'unit', 'units/bundled', churn)\n"
      "T.eq('every open of the bundled asset answered', opened, THREADS * N)\n"
      "T.eq('no open failed', failed, 0)\n"
      "local seen = 0\n"
      "for content, times in pairs(contents) do\n"
      "  T.check('answer is the bundle or the file', content == 'bundle bytes' or content == 'file A', content)\n"
      "  seen = seen + times\n"
      "end\n"
      "T.eq('answers add up', seen, THREADS * N)\n"
      "T.check('the game thread changed entries meanwhile', toggles > 10, tostring(toggles))\n"
      "opened, contents, failed = Engine.open_threads(THREADS, N, 'unit', 'units/only_file', churn)\n"
      "T.eq('no open of the registered-only asset failed', failed, 0)\n"
      "local answers = 0\n"
      "for content, times in pairs(contents) do\n"
      "  T.eq('the only content is the file', content, 'file B')\n"
      "  answers = answers + times\n"
      "end\n"
      "T.eq('open answers counted once', answers, opened)\n"
      "DB:remove_entry(I('unit'), I('units/bundled'))\n"
      "all_variants('units/bundled', 'unit', 'bundle bytes')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_TRUE(moxtest::messages_of(run.out, "WARNING").empty()) << run.out;
}
