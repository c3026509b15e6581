// moxtool scriptdata and moxtool font against the loader: recodes compared with
// mox.scriptdata.recode and with the font the engine gets for an entry registered with
// recode_type "font"; the dump of a document laid out byte by byte.
#include <gtest/gtest.h>

#include <array>

#include "fixtures.h"
#include "tool_fixture.h"

using moxtest::GameFolder;
using moxtooltest::run_tool;

namespace {

// Put in front of the main scripts below, so it must stay in the same chunk as its callers: the
// function is local. The 'rb' mode and '*a' give the bytes unchanged.
const char* kRead =
    "local function read(name)\n"
    "  local f = assert(io.open(name, 'rb'))\n"
    "  local s = f:read('*a')\n"
    "  f:close()\n"
    "  return s\n"
    "end\n";

// The rich document as the dump shows it: every table once, by its number; keys in the
// loader's order (type first: true, false, numbers, texts, idstrings, tables).
const char* kRichDump =
    "root = table #0\n"
    "table #0 metatable \"Meta\"\n"
    "  true = table #1\n"
    "  false = 1.00000002e+30\n"
    "  1.5 = vector(1, 2, 3)\n"
    "  \"Meta\" = table #0\n"
    "  \"name\" = 1.5\n"
    "  \"name\" = -2\n"
    "  \"solo\" = nil\n"
    "  idstring(11df684c9591b7e0) = quaternion(0, 0, 0, 1)\n"
    "  table #1 = table #0\n"
    "table #1 metatable \"Meta\"\n"
    "  \"name\" = table #2\n"
    "table #2\n";

}  // namespace

TEST(MoxtoolScriptdataTest, RecodeAndIdentifyMatchMoxScriptdata) {
  GameFolder game;
  game.write("sd/doc32.bin", sdtest::build_document(sdtest::rich_document(), true).bytes);
  game.write("sd/doc64.bin", sdtest::build_document(sdtest::rich_document(), false).bytes);
  game.write("sd/short.bin", "abc");
  for (const auto& [out, layout, in] : std::vector<std::array<std::string, 3>>{
           {"sd/t64.bin", "64", "sd/doc32.bin"},
           {"sd/t32.bin", "32", "sd/doc32.bin"},
           {"sd/t64from64.bin", "64", "sd/doc64.bin"},
           {"sd/t32from64.bin", "32", "sd/doc64.bin"}}) {
    const auto run = run_tool(game, {"scriptdata", "recode", "--layout", layout, "--out", out, in});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const auto piped = run_tool(game, {"scriptdata", "recode", "sd/doc32.bin"});
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, game.read("sd/t64.bin")) << "64-bit by default, to a pipe";
  std::string identified;
  for (const char* file : {"sd/doc32.bin", "sd/doc64.bin", "sd/short.bin", "sd/t64.bin"}) {
    const auto run = run_tool(game, {"scriptdata", "identify", file});
    ASSERT_EQ(run.status, 0);
    identified += "T.eq('identify " + std::string(file) + "', sd.identify(read('" + file +
                  "')).is32bit, " + (run.out == "32-bit\n" ? "true" : "false") + ")\n";
  }
  EXPECT_EQ(run_tool(game, {"scriptdata", "identify", "--json", "sd/doc64.bin"}).out,
            "{\"is32bit\":false}\n");

  game.write("mods/base/base.lua", "");
  game.write_main(std::string(kRead) +
      "local sd = mox.scriptdata\n"
      "local doc32, doc64 = read('sd/doc32.bin'), read('sd/doc64.bin')\n"
      "T.eq('to 64', sd.recode(doc32, {}), read('sd/t64.bin'))\n"
      "T.eq('to 32', sd.recode(doc32, {is32bit = true}), read('sd/t32.bin'))\n"
      "T.eq('64 to 64', sd.recode(doc64, {}), read('sd/t64from64.bin'))\n"
      "T.eq('64 to 32', sd.recode(doc64, {is32bit = true}), read('sd/t32from64.bin'))\n" +
      identified + "T.finish()\n");
  const auto run = moxtest::run_host(game);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(MoxtoolScriptdataTest, DumpShowsTheTreeOnce) {
  GameFolder game;
  game.write("doc32.bin", sdtest::build_document(sdtest::rich_document(), true).bytes);
  const auto text = run_tool(game, {"scriptdata", "dump", "doc32.bin"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, kRichDump);
  // No --layout is given, so this makes a 64-bit copy. Its dump must be identical, which means
  // that nothing in the text may depend on the layout.
  ASSERT_EQ(run_tool(game, {"scriptdata", "recode", "--out", "doc64.bin", "doc32.bin"}).status, 0);
  EXPECT_EQ(run_tool(game, {"scriptdata", "dump", "doc64.bin"}).out, kRichDump)
      << "the same tree after a recode";
  const auto json = run_tool(game, {"scriptdata", "dump", "--json", "doc32.bin"});
  ASSERT_EQ(json.status, 0);
  // Only the start of the JSON is compared here; the two checks below pick out one entry from the
  // middle and the very end.
  EXPECT_EQ(json.out.rfind("{\"root\":{\"type\":\"table\",\"id\":0},\"tables\":[{\"id\":0,"
                           "\"metatable\":\"Meta\",\"entries\":[{\"key\":{\"type\":\"boolean\","
                           "\"value\":true},\"value\":{\"type\":\"table\",\"id\":1}},{\"key\":"
                           "{\"type\":\"boolean\",\"value\":false},\"value\":{\"type\":\"number\","
                           "\"value\":1.00000002e+30}},",
                           0),
            0u)
      << json.out;
  EXPECT_NE(json.out.find("{\"key\":{\"type\":\"idstring\",\"value\":\"11df684c9591b7e0\"},"
                          "\"value\":{\"type\":\"quaternion\",\"value\":[0, 0, 0, 1]}}"),
            std::string::npos);
  // The last table has neither metatable nor entries, so it must appear as null and an empty list
  // rather than be left out.
  const std::string last = "{\"id\":2,\"metatable\":null,\"entries\":[]}]}\n";
  // The sizes are unsigned: without this guard a shorter output would make the subtraction below
  // wrap around and substr throw.
  ASSERT_GE(json.out.size(), last.size());
  EXPECT_EQ(json.out.substr(json.out.size() - last.size()), last);
}

TEST(MoxtoolScriptdataTest, DamagedDocuments) {
  GameFolder game;
  const std::string doc = sdtest::build_document(sdtest::rich_document(), true).bytes;
  // Half of a valid document starts out right and then breaks off, so the damage lies in the
  // missing rest.
  game.write("cut.bin", doc.substr(0, doc.size() / 2));
  for (const char* action : {"dump", "recode"}) {
    const auto run = run_tool(game, {"scriptdata", action, "cut.bin"});
    EXPECT_EQ(run.status, 1) << action;
    // recode has no --out here and would write to standard output, so this also shows that no
    // partial document is written before the failure.
    EXPECT_EQ(run.out, "");
    // The open bracket ends the comparison, leaving the detailed reason free to change.
    EXPECT_EQ(run.err.rfind("moxtool: scriptdata: cut.bin: not a valid scriptdata document (", 0), 0u)
        << run.err;
  }
}

TEST(MoxtoolFontTest, RecodeIsWhatTheEngineGetsForAFontEntry) {
  GameFolder game;
  sdtest::FontPlan plan;
  plan.glyphs = 95;
  plan.char_defs = 95;
  plan.kernings = 4;
  plan.byte_value = 7;
  plan.name = "fonts/menu";
  plan.values = {1, 2, 3, 4, 5};
  plan.reserved = 0x12345678;
  game.write("mods/f32.fnt", sdtest::build_font(plan, true));
  const auto recode = run_tool(game, {"font", "recode", "--out", "mods/f64.fnt", "mods/f32.fnt"});
  ASSERT_EQ(recode.status, 0) << recode.err;
  ASSERT_EQ(run_tool(game, {"font", "recode", "--layout", "32", "--out", "mods/back32.fnt", "mods/f64.fnt"}).status, 0);

  const auto info = run_tool(game, {"font", "info", "mods/f32.fnt"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "layout: 32-bit\nname: \"fonts/menu\"\nglyphs: 95\nchar_defs: 95\nkernings: 4\n"
            "byte_value: 7\nvalues: 1 2 3 4 5\n");
  EXPECT_EQ(run_tool(game, {"font", "info", "--json", "mods/f64.fnt"}).out,
            "{\"is32bit\":false,\"name\":\"fonts/menu\",\"glyphs\":95,\"char_defs\":95,\"kernings\":4,"
            "\"byte_value\":7,\"values\":[1,2,3,4,5]}\n");
  game.write("mods/short.fnt", "too short");
  const auto bad = run_tool(game, {"font", "info", "mods/short.fnt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("moxtool: font: mods/short.fnt: not a valid font file (", 0), 0u) << bad.err;

  game.write("mods/base/base.lua", "");
  game.write_main(std::string(kRead) +
      "mox.db_create_entry(DB, Idstring('font'), Idstring('fonts/menu'), 'mods/f32.fnt', {recode_type = 'font'})\n"
      "T.eq('the engine gets the tool\\'s recode', DB:open('font', 'fonts/menu'), read('mods/f64.fnt'))\n"
      "mox.db_create_entry(DB, Idstring('font'), Idstring('fonts/back'), 'mods/back32.fnt', {recode_type = 'font'})\n"
      "T.eq('and of its way back', DB:open('font', 'fonts/back'), read('mods/f64.fnt'))\n"
      "T.finish()\n");
  const auto run = moxtest::run_host(game);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}
