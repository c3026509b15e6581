// End to end: the boundary between the loader's types and the host's archive. A library built
// from the loader's sources has the stand-in host construct archives over loader stores with a
// loader-built name, and reads them back through the host's checked_read_raw.
#include <gtest/gtest.h>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunResult;

namespace {

const std::string kPayload = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

RunResult run_boundary(GameFolder& game, const std::string& lua) {
  game.write("assets/payload.bin", kPayload);
  return moxtest::run_script(game, "archive_read = Engine.native('" MOX_ARCHIVE_PROBE_SO
                                   "', 'archive_read')\nPAYLOAD = '" + kPayload + "'\n" + lua);
}

}  // namespace

TEST(ArchiveBoundaryTest, HostReadsEveryLoaderStoreThroughItsOwnArchive) {
  GameFolder game;
  RunResult run = run_boundary(game,
      "local cases = {\n"
      "  {'file', 'assets/payload.bin', 'a name long enough for the long form'},\n"
      "  {'string', PAYLOAD, 'png'},\n"
      "  {'custom', PAYLOAD, 'with\\0zero'},\n"
      "}\n"
      "for i, c in ipairs(cases) do\n"
      "  local bytes, size, position, open, released = archive_read(c[1], c[2], c[3], 10, 20, 7)\n"
      "  T.eq(c[1] .. ' bytes 10..29', bytes, PAYLOAD:sub(11, 30))\n"
      "  T.eq(c[1] .. ' size field', size, 20)\n"
      "  T.eq(c[1] .. ' position after the reads', position, 20)\n"
      "  T.eq(c[1] .. ' open', open, true)\n"
      "  T.eq(c[1] .. ' store deleted with the archive', released, true)\n"
      "  T.eq(c[1] .. ' name as the host stored it', Engine.archive_names()[i], c[3])\n"
      "end\n"
      "local whole = archive_read('string', PAYLOAD, 'whole', 0, #PAYLOAD, 1000)\n"
      "T.eq('whole store in one read', whole, PAYLOAD)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(ArchiveBoundaryTest, ArchiveWithoutStoreIsNotOpen) {
  GameFolder game;
  RunResult run = run_boundary(game,
      "local bytes, size, position, open = archive_read('none', '', '', 0, 0, 1)\n"
      "T.eq('not open', open, false)\n"
      "T.eq('no size', size, 0)\n"
      "T.eq('position', position, 0)\n"
      "T.eq('empty name reached the host', Engine.archive_names()[1], '')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// A file store's size is taken at open; when the file shrinks afterwards the store reports
// the bytes it really read, and the host's check catches the short read.
TEST(ArchiveBoundaryTest, ShortFileReadIsReportedAsShortToTheHost) {
  GameFolder game;
  game.write("assets/shrinks.bin", kPayload);
  game.write("mods/base/base.lua", "");
  game.write_main(
      "archive_read = Engine.native('" MOX_ARCHIVE_PROBE_SO "', 'archive_read')\n"
      "local open_store = Engine.native('" MOX_ARCHIVE_PROBE_SO "', 'archive_read_after_truncate')\n"
      "open_store('assets/shrinks.bin', 'shrinking', 0, 40, 30)\n");
  RunResult run = moxtest::run_host(game);
  EXPECT_NE(run.signal, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("dsl::Archive 'shrinking': short read (40 wanted, 30 there)"),
            std::string::npos)
      << run.err;
}
