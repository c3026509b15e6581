// End to end: the engine's XML parser, detoured, called from many engine loader threads at
// once for a long run: every call reaches the parser exactly once, with the text it was given.
#include <gtest/gtest.h>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;

TEST(XmlDetourTest, ManyLoaderThreadsParseThroughTheDetour) {
  GameFolder game;
  game.write_main(
      "local text = '<units><unit name=\"a\" hp=\"10\"/><unit name=\"b\"/></units>'\n"
      "T.eq('game thread parse', Engine.parse_xml('units/all', 'xml', text), text)\n"
      "local before = Engine.parser_calls()\n"
      "local total, wrong = 0, 0\n"
      "for round = 1, 5 do\n"
      "  local reached, mismatched = Engine.parse_xml_threads(16, 2000, 'units/all', 'xml', text)\n"
      "  total, wrong = total + reached, wrong + mismatched\n"
      "end\n"
      "T.eq('every call reached the parser once', total, 5 * 16 * 2000)\n"
      "T.eq('parser counter agrees', Engine.parser_calls() - before, 5 * 16 * 2000)\n"
      "T.eq('no text changed on the way', wrong, 0)\n"
      "T.finish()\n");
  RunResult run = moxtest::run_host(game);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The detour was installed: a refused one leaves a warning.
  for (const std::string& warning : moxtest::messages_of(run.out, "WARNING"))
    EXPECT_EQ(warning.find("cannot detour"), std::string::npos) << warning;
}
