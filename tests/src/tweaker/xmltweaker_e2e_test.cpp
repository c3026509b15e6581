// End to end: engine XML parses through the base mod's BaseTweaker in the stand-in game — what
// is offered to Wren and what the engine then parses, the switches, the failures, and many
// loader threads parsing while the game thread calls into Wren.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::assets::idstring_hex;
using moxtest::RunResult;
using moxtest::messages_of;

namespace {

RunResult run_tweaker(GameFolder& game, const std::string& base_wren, const std::string& lua) {
  game.write("mods/base/wren/base.wren", base_wren);
  return moxtest::run_script(game, lua);
}

// Logs every offer as "offered <name>.<ext>" and marks the text it returns.
const char kLoggingTweaker[] =
    "import \"base/native\" for Logger\n"
    "class BaseTweaker {\n"
    "  static tweak(name, ext, text) {\n"
    "    Logger.log(\"offered %(name).%(ext)\")\n"
    "    return text.replace(\"old\", \"new\")\n"
    "  }\n"
    "}\n";

std::vector<std::string> offers(const RunResult& run) {
  std::vector<std::string> found;
  for (const std::string& message : messages_of(run.out, "Log"))
    if (message.rfind("[WREN] offered ", 0) == 0) found.push_back(message.substr(15));
  return found;
}

}  // namespace

TEST(XmlTweakerTest, TheEngineParsesWhatTheTweakerReturns) {
  GameFolder game;
  RunResult run = run_tweaker(game, kLoggingTweaker,
      "local got, root = Engine.parse_xml('units/all', 'xml', '<old hp=\"old\"/>')\n"
      "T.eq('rewritten text', got, '<new hp=\"new\"/>')\n"
      "T.eq('the engine parsed it', root, 'new')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(offers(run),
            std::vector<std::string>{idstring_hex("units/all") + "." + idstring_hex("xml")});
}

TEST(XmlTweakerTest, OnlyNewAssetsOfTweakableTypesAreOffered) {
  GameFolder game;
  RunResult run = run_tweaker(game, kLoggingTweaker,
      "local function parse(name, ext) return (Engine.parse_xml(name, ext, '<old/>')) end\n"
      "T.eq('A', parse('a', 'xml'), '<new/>')\n"
      "T.eq('A again', parse('a', 'xml'), '<old/>')\n"
      "T.eq('B', parse('b', 'xml'), '<new/>')\n"
      "T.eq('A after B', parse('a', 'xml'), '<new/>')\n"
      "T.eq('model', parse('c', 'model'), '<old/>')\n"
      "T.eq('texture', parse('d', 'texture'), '<old/>')\n"
      "mox.ignoretweak(Idstring('e'), Idstring('xml'))\n"
      "mox.ignoretweak(Idstring('e'), Idstring('xml'))\n"
      "T.eq('ignored', parse('e', 'xml'), '<old/>')\n"
      "T.eq('same name, other type', parse('e', 'scene'), '<new/>')\n"
      "for _, args in ipairs({{'e', 'xml'}, {Idstring('e'), 1}, {nil, Idstring('e')}, {{}, {}}}) do\n"
      "  local ok, err = mox.pcall(mox.ignoretweak, args[1], args[2])\n"
      "  T.check('non-Idstring refused', not ok and err:find('must be an Idstring') ~= nil, err)\n"
      "end\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::string xml = "." + idstring_hex("xml");
  EXPECT_EQ(offers(run),
            (std::vector<std::string>{idstring_hex("a") + xml, idstring_hex("b") + xml,
                                      idstring_hex("a") + xml,
                                      idstring_hex("e") + "." + idstring_hex("scene")}));
}

TEST(XmlTweakerTest, ASwitchedOffTweakerOffersNothing) {
  GameFolder game;
  RunResult run = run_tweaker(game,
      "import \"base/native/internal_001\" for Internal\n"
      "Internal.tweaker_enabled = false\n" + std::string(kLoggingTweaker),
      // The first parse starts the VM, whose base module switches tweaking off from the next.
      "T.eq('the first file', Engine.parse_xml('a', 'xml', '<old/>'), '<new/>')\n"
      "T.eq('untouched', Engine.parse_xml('b', 'xml', '<old/>'), '<old/>')\n"
      "T.eq('still untouched', Engine.parse_xml('c', 'xml', '<old/>'), '<old/>')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(offers(run).size(), 1u) << run.out;
}

// Each broken tweaker leaves every file as the engine had it and says why; the notes about
// a missing class or a wrong result come once, not once per file.
TEST(XmlTweakerTest, ABrokenTweakerLeavesFilesUnchanged) {
  struct Case {
    std::string base;
    std::string level;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"class BaseTweaker {\n static tweak(n, e, t) { Fiber.abort(\"no\") }\n}\n", "FATAL ERROR",
       {"Wren tweak file failed: runtime error!", "Wren tweak file failed: runtime error!"}},
      // Endless recursion overflows the fiber's stack: a runtime error like any other.
      {"class BaseTweaker {\n static tweak(n, e, t) { tweak(n, e, t + \"\") }\n}\n", "FATAL ERROR",
       {"Wren tweak file failed: runtime error!", "Wren tweak file failed: runtime error!"}},
      {"class BaseTweaker {\n static other(n, e, t) { t }\n}\n", "FATAL ERROR",
       {"Wren tweak file failed: runtime error!", "Wren tweak file failed: runtime error!"}},
      {"class SomethingElse {}\n", "WARNING",
       {"The Wren module base/base defines no class BaseTweaker: XML files are not tweaked"}},
      {"class BaseTweaker {\n static tweak(n, e, t) { 42 }\n}\n", "WARNING",
       {"BaseTweaker.tweak returned something other than a string: the engine parses the file "
        "unchanged"}},
  };
  for (const Case& c : cases) {
    GameFolder game;
    RunResult run = run_tweaker(game, c.base,
        "T.eq('first', Engine.parse_xml('a', 'xml', '<a/>'), '<a/>')\n"
        "T.eq('second', Engine.parse_xml('b', 'xml', '<b/>'), '<b/>')\n");
    EXPECT_EQ(run.status, 0) << c.base << run.out << run.err;
    EXPECT_LUA_CHECKS(run);
    EXPECT_EQ(messages_of(run.out, c.level), c.lines) << c.base << run.out;
  }
}

// Loader threads parse two assets in turn while the game thread keeps parsing too; every
// parse sees either the engine's text or its tweaked form, and never anything else.
TEST(XmlTweakerTest, LoaderThreadsAndTheGameThreadTweakTogether) {
  GameFolder game;
  RunResult run = run_tweaker(game,
      "class BaseTweaker {\n"
      "  static tweak(name, ext, text) { text.replace(\"old\", \"new\") + \"<!-- %(name) -->\" }\n"
      "}\n",
      "local text = '<units><unit name=\"old\" hp=\"10\"/></units>'\n"
      "local game_parses, game_wrong = 0, 0\n"
      "local function on_game_thread()\n"
      "  game_parses = game_parses + 1\n"
      "  local got = Engine.parse_xml('game/' .. game_parses, 'xml', text)\n"
      // The loading record is shared with the loader threads, as in the engine: a game-thread
      // parse may be taken for one of theirs and left alone.
      "  if got ~= text and not got:find('^<units><unit name=\"new\"') then\n"
      "    game_wrong = game_wrong + 1\n"
      "  end\n"
      "end\n"
      "local total, tweaked = 0, 0\n"
      "for round = 1, 3 do\n"
      "  local reached, mismatched, received =\n"
      "    Engine.parse_xml_threads(16, 2000, 'units/all', 'xml', text, on_game_thread)\n"
      "  total = total + reached\n"
      "  for got, times in pairs(received) do\n"
      "    if got ~= text then\n"
      "      T.match('a tweaked text', got, '^<units><unit name=\"new\" hp=\"10\"/></units><!%-%- %x+ %-%->$')\n"
      "      tweaked = tweaked + times\n"
      "    end\n"
      "  end\n"
      "end\n"
      "T.eq('every parse reached the parser', total, 3 * 16 * 2000 + game_parses)\n"
      "T.check('loader threads were tweaked', tweaked > 0)\n"
      "T.check('the game thread parsed meanwhile', game_parses > 0)\n"
      "T.eq('the game thread got its text or its tweak', game_wrong, 0)\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_TRUE(messages_of(run.out, "FATAL ERROR").empty()) << run.out;
}
