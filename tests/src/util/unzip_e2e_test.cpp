// End to end: the global unzip in the stand-in host, on archives made by real ZIP tools
// (Python's zipfile and Info-ZIP's zip) and by the test writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "game_folder.h"
#include "zip_writer.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// Runs a shell command in the game folder; the tools must be there (tools/packages.txt).
void run_in(const GameFolder& game, const std::string& command) {
  // The && keeps the command from running elsewhere if cd fails. ASSERT_EQ returns from this
  // helper only, so the calling test continues after a failure, already marked as failed.
  const std::string line = "cd '" + game.path() + "' && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}


// Matches a part of a line, so a test can pin the telling words of a warning without its full
// text.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// In a raw string the backslashes reach Python unchanged, so \n and \0 are Python's escapes. The
// archive covers a directory entry, stored and deflated data, and a nested path without its own
// directory entry. In escape.zip the bad entry sits between two good ones, to show what happens on
// either side of it.
const char* kPythonArchives = R"(import zipfile
with zipfile.ZipFile('tool.zip', 'w') as z:
    z.writestr('pkg/', '')
    z.writestr('pkg/stored.txt', 'stored by python\n', compress_type=zipfile.ZIP_STORED)
    z.writestr('pkg/deflated.txt', 'deflated ' * 500, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('pkg/nested/inner.lua', 'return 42\n', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('zeros.bin', b'\0' * 300, compress_type=zipfile.ZIP_DEFLATED)
with zipfile.ZipFile('empty.zip', 'w') as z:
    pass
with zipfile.ZipFile('escape.zip', 'w') as z:
    z.writestr('fine.txt', 'fine')
    z.writestr(zipfile.ZipInfo('../escape.txt'), 'evil')
    z.writestr('also_fine.txt', 'also fine', compress_type=zipfile.ZIP_DEFLATED)
)";

TEST(UnzipTest, PythonArchivesExtractTwiceEmptyAndEscaping) {
  GameFolder game;
  game.write("make.py", kPythonArchives);
  run_in(game, "python3 make.py");
  RunResult run = run_script(game,
      "T.eq('python archive', unzip('tool.zip', 'mods/new/out'), true)\n"
      "local f = io.open('mods/new/out/pkg/stored.txt', 'wb') f:write('edited locally, longer') f:close()\n"
      "T.eq('extracted again', unzip('tool.zip', 'mods/new/out'), true)\n"
      "T.eq('empty archive', unzip('empty.zip', 'mods/empty'), true)\n"
      "T.eq('escaping entry fails', unzip('escape.zip', 'mods/esc'), false)\n"
      "T.eq('missing archive fails', unzip('nothing.zip', 'mods/none'), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("mods/new/out/pkg/stored.txt"), "stored by python\n");
  std::string deflated;
  for (int i = 0; i < 500; ++i) deflated += "deflated ";
  EXPECT_EQ(game.read("mods/new/out/pkg/deflated.txt"), deflated);
  EXPECT_EQ(game.read("mods/new/out/pkg/nested/inner.lua"), "return 42\n");
  EXPECT_EQ(game.read("mods/new/out/zeros.bin"), std::string(300, '\0'));
  EXPECT_FALSE(game.exists("mods/empty"));
  EXPECT_EQ(game.read("mods/esc/fine.txt"), "fine");
  EXPECT_EQ(game.read("mods/esc/also_fine.txt"), "also fine");
  EXPECT_FALSE(game.exists("mods/escape.txt"));
  const auto logs = messages_of(run.out, "Log");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Extracting tool.zip to mods/new/out"), 2)
      << run.out;
  const auto warnings = messages_of(run.out, "WARNING");
  EXPECT_TRUE(contains(warnings, "Failed to extract file: mods/esc/../escape.txt")) << run.out;
  EXPECT_TRUE(contains(warnings, "ZIP archive escape.zip, entry ../escape.txt: the path leaves"))
      << run.out;
  EXPECT_TRUE(contains(warnings, "nothing.zip")) << run.out;
}

// Python writing to a pipe leaves every entry's sizes to a data descriptor, as streaming writers
// do; the archive also carries a comment after its end record.
const char* kPythonStream = R"(import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w') as z:
    z.comment = b'written to a pipe'
    z.writestr('py/stored.txt', 'stored to a pipe\n', compress_type=zipfile.ZIP_STORED)
    z.writestr('py/deflated.txt', 'deflated to a pipe ' * 300, compress_type=zipfile.ZIP_DEFLATED)
)";

TEST(UnzipTest, InfoZipStreamedAndSelfExtractingArchives) {
  GameFolder game;
  game.write("tree/readme.txt", "info-zip readme\n");
  game.write("tree/scripts/main.lua", std::string(4000, 'x') + "\n");
  game.write("tree/empty_dir/.keep", "");
  game.write("stub.sh", "#!/bin/sh\necho 'a self-extractor would unpack itself here'\nexit 0\n");
  game.write("stream.py", kPythonStream);
  run_in(game, "zip -q -r -9 infozip.zip tree && zip -q -0 -r stored.zip tree");
  run_in(game, "zip -q -r - tree | cat > streamed.zip");
  run_in(game, "python3 stream.py | cat > py_streamed.zip");
  // A program in front of the archive, its offsets left as they were or fixed by zip -A.
  run_in(game, "cat stub.sh infozip.zip > sfx.zip && cat stub.sh infozip.zip > sfx_adjusted.zip"
               " && zip -q -A sfx_adjusted.zip");
  RunResult run = run_script(game,
      "T.eq('info-zip deflated', unzip('infozip.zip', 'mods/a'), true)\n"
      "T.eq('info-zip stored', unzip('stored.zip', 'mods/b'), true)\n"
      "T.eq('info-zip to a pipe', unzip('streamed.zip', 'mods/c'), true)\n"
      "T.eq('self-extractor', unzip('sfx.zip', 'mods/d'), true)\n"
      "T.eq('self-extractor, offsets adjusted', unzip('sfx_adjusted.zip', 'mods/e'), true)\n"
      "T.eq('python to a pipe', unzip('py_streamed.zip', 'mods/p'), true)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  for (const char* out : {"mods/a", "mods/b", "mods/c", "mods/d", "mods/e"}) {
    SCOPED_TRACE(out);
    EXPECT_EQ(game.read(std::string(out) + "/tree/readme.txt"), "info-zip readme\n");
    EXPECT_EQ(game.read(std::string(out) + "/tree/scripts/main.lua"), std::string(4000, 'x') + "\n");
    EXPECT_TRUE(game.exists(std::string(out) + "/tree/empty_dir/.keep"));
  }
  std::string deflated;
  for (int i = 0; i < 300; ++i) deflated += "deflated to a pipe ";
  EXPECT_EQ(game.read("mods/p/py/stored.txt"), "stored to a pipe\n");
  EXPECT_EQ(game.read("mods/p/py/deflated.txt"), deflated);
  EXPECT_TRUE(messages_of(run.out, "WARNING").empty()) << run.out;
}

TEST(UnzipTest, LinksInTheDestinationAndZeroBytesInNamesAreRefused) {
  GameFolder game;
  game.write("outside/target.txt", "outside, untouched");
  game.write("mods/dest/.keep", "");
  run_in(game, "ln -s ../../outside mods/dest/linked && ln -s ../../outside/target.txt mods/dest/file.txt");
  game.write("make.py", "import zipfile\n"
                        "with zipfile.ZipFile('links.zip', 'w') as z:\n"
                        "    z.writestr('linked/evil.txt', 'evil')\n"
                        "    z.writestr('file.txt', 'evil')\n"
                        "    z.writestr('ok.txt', 'ok')\n");
  run_in(game, "python3 make.py");
  moxtest::ZipWriter().file(std::string("named.txt\0.lua", 14), "evil").file("fine.txt", "fine")
      .save(game.at("zero.zip"));
  RunResult run = run_script(game,
      "T.eq('links refused', unzip('links.zip', 'mods/dest'), false)\n"
      "T.eq('zero byte refused', unzip('zero.zip', 'mods/zero'), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("outside/target.txt"), "outside, untouched");
  EXPECT_FALSE(game.exists("outside/evil.txt"));
  EXPECT_EQ(game.read("mods/dest/ok.txt"), "ok");
  EXPECT_EQ(game.read("mods/zero/fine.txt"), "fine");
  EXPECT_FALSE(game.exists("mods/zero/named.txt"));
  const auto warnings = messages_of(run.out, "WARNING");
  EXPECT_TRUE(contains(warnings, "ZIP archive links.zip, entry linked/evil.txt: the path passes "
                                 "through the symbolic link linked below the destination"))
      << run.out;
  EXPECT_TRUE(contains(warnings, "ZIP archive links.zip, entry file.txt: the path passes through "
                                 "the symbolic link file.txt below the destination"))
      << run.out;
  EXPECT_TRUE(contains(warnings, "ZIP archive zero.zip, entry named.txt")) << run.out;
  EXPECT_TRUE(contains(warnings, "the name holds a zero byte; not written")) << run.out;
}

TEST(UnzipTest, HostileArchiveFromLuaIsAWarningNotACrash) {
  GameFolder game;
  moxtest::ZipEntry bomb;
  bomb.name = "bomb.bin";
  bomb.contents = "tiny";
  bomb.deflate = true;
  bomb.uncompressed_size = 0x7FFFFFFFu;
  moxtest::ZipWriter().file("ok.txt", "ok").add(bomb).save(game.at("hostile.zip"));
  RunResult run = run_script(game,
      "T.eq('hostile archive', unzip('hostile.zip', 'mods/h'), false)\n"
      "T.eq('no argument raises', mox.pcall(unzip), false)\n"
      "local ok, err = mox.pcall(unzip, 'hostile.zip')\n"
      "T.eq('one argument raises', ok, false)\n"
      "T.match('argument error', err, 'bad argument #2')\n"
      "local zero_ok, zero_err = mox.pcall(unzip, 'hostile.zip\\0ignored', 'mods/z')\n"
      "T.eq('a zero byte in the path raises', zero_ok, false)\n"
      "T.match('as an argument error', zero_err, 'bad argument #1 .*zero byte')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("mods/h/ok.txt"), "ok");
  EXPECT_FALSE(game.exists("mods/h/bomb.bin"));
  EXPECT_FALSE(game.exists("mods/z"));
  EXPECT_TRUE(contains(messages_of(run.out, "WARNING"), "ZIP archive hostile.zip, entry bomb.bin"))
      << run.out;
}

}  // namespace
