// End to end: file.FileHash and file.DirectoryHash in the stand-in game, at once and with a
// callback, compared with an independent computation (dir_digest.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "digest_reference.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::reference_digest;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// Frames are counted by engine_update; `frame` is the last one the engine has run.
const char* kFrames =
    "local ffi = require('ffi')\n"
    "ffi.cdef('int usleep(unsigned int);')\n"
    "frame = 0\n"
    "function sleep_ms(ms) ffi.C.usleep(ms * 1000) end\n";

// The scripts end the run themselves once the digests are in.
RunResult run(GameFolder& game, const std::string& lua, int frames = 5) {
  moxtest::ScriptOptions options;
  options.ending = moxtest::Ending::None;
  options.run.frames = frames;
  return moxtest::run_script(game, kFrames + lua, options);
}

// A small tree of the shapes the digest cares about.
void write_tree(const GameFolder& game) {
  // Upper and lower case names check that the order ignores case: a.txt comes before B.txt,
  // although 'B' is the smaller byte.
  game.write("mods/tree/a.txt", "one");
  game.write("mods/tree/B.txt", "two");
  // Length 9 is 4 + 1 + 4 bytes, so the part after the NUL is written too.
  game.write("mods/tree/sub/x", std::string("zero\0byte", 9));
  // Only a .git at the top of the tree is left out; this one lies below and its content counts.
  game.write("mods/tree/sub/.git/kept", "below the top");
  game.write("mods/tree/.git/HEAD", "left out");
  game.write("mods/tree/empty", "");
  // Leaving out .git leaves nothing here, so this tree must hash like an empty one.
  game.write("mods/gitonly/.git/HEAD", "left out");
  game.write("mods/empty.txt", "");
}

TEST(HashingE2ETest, DigestsAtOnceMatchTheReference) {
  GameFolder game;
  write_tree(game);
  // The reference digests are computed while this string is built, before the game starts, and are
  // pasted in as Lua literals. The digest given for the .git-only tree is the SHA-256 of empty
  // input. It differs from the digest of an empty file, because a file's digest is the hash of its
  // hex hash.
  const std::string lua =
      "T.eq('empty file', file.FileHash('mods/empty.txt'), '" +
      reference_digest("file", game.at("mods/empty.txt")) + "')\n" +
      "T.eq('file', file.FileHash('mods/tree/sub/x'), '" +
      reference_digest("file", game.at("mods/tree/sub/x")) + "')\n" +
      "T.eq('tree', file.DirectoryHash('mods/tree/'), '" +
      reference_digest("directory", game.at("mods/tree")) + "')\n" +
      "T.eq('tree without its slash', file.DirectoryHash('mods/tree'), "
      "file.DirectoryHash('mods/tree/'))\n"
      "T.eq('only .git', file.DirectoryHash('mods/gitonly/'), "
      "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855')\n"
      "T.match('lowercase hex', file.FileHash('mods/empty.txt'), '^' .. ('%x'):rep(64) .. '$')\n"
      "T.check('no uppercase', not file.FileHash('mods/empty.txt'):find('%u'))\n"
      "T.done()\n";
  RunResult result = run(game, lua);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST(HashingE2ETest, WrongTypesRaiseTheirMessagesAndUnreadableFilesAreErrors) {
  GameFolder game;
  write_tree(game);
  // A dangling link is listed as a file but cannot be opened, so hashing the tree must fail and
  // name it.
  std::filesystem::create_symlink("nowhere", game.at("mods/tree/dangling"));
  // The helper checks that the call fails and returns its message. Two of the wrong-type calls
  // also pass a callback: such mistakes must be raised at once from the call, not delivered later.
  // The last check shows that the script carries on after the errors.
  const std::string lua =
      "local function err(f, ...) local ok, e = mox.pcall(f, ...) T.eq('fails', ok, false) "
      "return e end\n"
      "T.eq('file on a directory', err(file.FileHash, 'mods/tree'),\n"
      "     'Invalid file mods/tree: type=2 (file=1,dir=2,none=0)')\n"
      "T.eq('file missing', err(file.FileHash, 'mods/none', function() end),\n"
      "     'Invalid file mods/none: type=0 (file=1,dir=2,none=0)')\n"
      "T.eq('directory missing', err(file.DirectoryHash, 'mods/none'),\n"
      "     'Invalid directory mods/none: type=0 (none=0,file=1,dir=2)')\n"
      "T.eq('directory on a file', err(file.DirectoryHash, 'mods/empty.txt', print),\n"
      "     'Invalid directory mods/empty.txt: type=1 (none=0,file=1,dir=2)')\n"
      "T.match('not a string', err(file.FileHash, {}), 'string expected')\n"
      "T.match('unreadable file in the tree', err(file.DirectoryHash, 'mods/tree/'),\n"
      "        'cannot read mods/tree/dangling')\n"
      "T.eq('still running', 1 + 1, 2)\n"
      "T.done()\n";
  RunResult result = run(game, lua);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST(HashingE2ETest, CallbacksGetDigestAndPathInALaterFrame) {
  GameFolder game;
  write_tree(game);
  game.write("mods/broken/fine", "x");
  std::filesystem::create_symlink("nowhere", game.at("mods/broken/dangling"));
  const std::string lua =
      "local got, during = {}, true\n"
      "local function keep(...) got[#got + 1] = {n = select('#', ...), frame = frame,\n"
      "  during = during, ...} end\n"
      "T.eq('file returns true', file.FileHash('mods/tree/a.txt', keep), true)\n"
      "T.eq('directory returns true', file.DirectoryHash('mods/tree/', keep), true)\n"
      "T.eq('unreadable returns true', file.DirectoryHash('mods/broken/', keep), true)\n"
      "during = false\n"
      "T.eq('nothing during the calls', #got, 0)\n"
      "sleep_ms(1000)\n"
      "function engine_update(f)\n"
      "  frame = f\n"
      "  if f == 2 then T.eq('nothing in the first two frames', #got, 0) end\n"
      "  if f ~= 3 then return end\n"
      "  T.eq('all three in the third update', #got, 3)\n"
      "  local by_path = {}\n"
      "  for _, g in ipairs(got) do by_path[g[2]] = g\n"
      "    T.eq('delivered after frame 2', g.frame, 2) T.eq('not during', g.during, false) end\n"
      "  T.eq('file digest', by_path['mods/tree/a.txt'][1], '" +
      reference_digest("file", game.at("mods/tree/a.txt")) + "')\n" +
      "  T.eq('two arguments', by_path['mods/tree/a.txt'].n, 2)\n"
      "  T.eq('directory digest', by_path['mods/tree/'][1], '" +
      reference_digest("directory", game.at("mods/tree")) + "')\n" +
      "  local broken = by_path['mods/broken/']\n"
      "  T.eq('failure: no digest', broken[1], nil)\n"
      "  T.match('failure: the reason', broken[3], 'cannot read mods/broken/dangling')\n"
      "  T.finish()\n"
      "end\n";
  RunResult result = run(game, lua, 10);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST(HashingE2ETest, NamedPipesAreUnreadableFilesInBothForms) {
  GameFolder game;
  game.write("mods/piped/fine", "x");
  ASSERT_EQ(mkfifo(game.at("mods/piped/pipe").c_str(), 0600), 0);
  const std::string lua =
      "local ok, e = mox.pcall(file.FileHash, 'mods/piped/pipe')\n"
      "T.eq('file form fails', ok, false)\n"
      "T.match('file form reason', e, 'cannot read mods/piped/pipe: not a regular file')\n"
      "ok, e = mox.pcall(file.DirectoryHash, 'mods/piped/')\n"
      "T.eq('directory form fails', ok, false)\n"
      "T.match('directory form reason', e, 'cannot read mods/piped/pipe')\n"
      "local got = {}\n"
      "T.eq('background file',\n"
      "     file.FileHash('mods/piped/pipe', function(...) got.file = {...} end), true)\n"
      "T.eq('background directory',\n"
      "     file.DirectoryHash('mods/piped/', function(...) got.dir = {...} end), true)\n"
      "function engine_update(f)\n"
      "  if not (got.file and got.dir) then return end\n"
      "  T.eq('file callback: no digest', got.file[1], nil)\n"
      "  T.match('file callback: reason', got.file[3], 'not a regular file')\n"
      "  T.eq('directory callback: no digest', got.dir[1], nil)\n"
      "  T.match('directory callback: reason', got.dir[3], 'cannot read mods/piped/pipe')\n"
      "  T.finish()\n"
      "end\n";
  // Frames until both callbacks ran: the run ends early with the checks undone if they never do.
  RunResult result = run(game, lua, 50000000);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST(HashingE2ETest, ClosedStatesAreSkippedAndExitWaitsForRunningHashes) {
  GameFolder game;
  game.write("mods/big/file", std::string(32 << 20, 'x'));
  game.write("mods/small", "x");
  const std::string lua =
      "local other = Engine.new_state()\n"
      "Engine.eval(other, \"file.FileHash('mods/small', function() print('CLOSED STATE RAN') end)\")\n"
      "Engine.close_state(other, 'loader')\n"
      "local mine\n"
      "file.FileHash('mods/small', function(d) mine = d end)\n"
      "sleep_ms(500)\n"
      "function engine_update(f)\n"
      "  if f < 3 then return end\n"
      "  T.eq('own callback ran', mine, file.FileHash('mods/small'))\n"
      "  file.DirectoryHash('mods/big/', function() print('HASHED AT EXIT') end)\n"
      "  T.finish()\n"
      "end\n";
  RunResult result = run(game, lua, 10);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(result.out.find("CLOSED STATE RAN"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("HASHED AT EXIT"), std::string::npos) << result.out;
}

}  // namespace
