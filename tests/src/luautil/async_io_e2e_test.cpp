// End to end: mox.async_io in the stand-in host — results in later frames, error texts, argument
// checks, the worker pool's growth, limit and idle exit, and failing callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "file_owner.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::LogLine;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// The scripts wait for their results and end the run themselves.
RunResult run_game(GameFolder& game, const std::string& lua, int frames = 5000000) {
  moxtest::ScriptOptions options;
  options.ending = moxtest::Ending::None;
  options.run.frames = frames;
  return run_script(game, lua, options);
}

// Index of the first line at or after `from` whose message is `message`, or the line count.
size_t find_line(const std::vector<LogLine>& lines, const std::string& message, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].message == message) return i;
  // With the line count standing for a missing line, callers can test for it with a plain
  // comparison and can also pass the result to count_lines as the end of a range.
  return lines.size();
}

// Counts in the half-open range from `from` up to but excluding `to`. Both must be at most the
// line count, with `from` not after `to`, because they become iterators unchecked.
size_t count_lines(const std::vector<LogLine>& lines, const std::string& message, size_t from,
                   size_t to) {
  return static_cast<size_t>(
      std::count_if(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to),
                    [&](const LogLine& line) { return line.message == message; }));
}

// The tests see the worker pool only through these two log messages, so the texts must match the
// logged ones exactly.
const char* kStarting = "Starting async IO thread";
const char* kExiting = "Exiting async IO thread";

TEST(AsyncIOTest, ResultsAndFailureTextsReachCallbacksInLaterFrames) {
  GameFolder game;
  game.write("empty.txt", "");
  game.write("zeros.bin", std::string(1000, '\0') + "tail");
  game.write("old.txt", "old contents");
  ASSERT_EQ(mkfifo(game.at("fifo").c_str(), 0600), 0);
  RunResult run = run_game(game, R"(
local results, count = {}, 0
local function keep(name)
  return function(...)
    results[name] = {frame = Engine.frame(), n = select('#', ...), ...}
    count = count + 1
  end
end
mox.async_io.read('missing.txt', keep('missing'))
mox.async_io.read('empty.txt', keep('empty'))
mox.async_io.read('zeros.bin', keep('zeros'))
mox.async_io.read('mods', keep('directory'))
mox.async_io.write('old.txt', '', keep('truncate'))
mox.async_io.write('no/such/dir/file.txt', 'x', keep('nodir'))
mox.async_io.write('/dev/full', 'abc', keep('full'))
mox.async_io.write('new.bin', 'a\0b', keep('new'))
-- Neither would ever end: a pipe without a writer, a device of endless zeros.
mox.async_io.read('fifo', keep('fifo'))
mox.async_io.read('/dev/zero', keep('zero_device'))
T.eq('no callback during the calls', count, 0)
function engine_update(frame)
  if count < 10 then return end
  local r = results
  T.eq('missing gives nil', r.missing[1], nil)
  T.eq('missing gives the reason', r.missing[2], 'No such file or directory')
  T.eq('empty file is an empty string', r.empty[1], '')
  T.eq('empty file: one value', r.empty.n, 1)
  T.eq('zero bytes kept', r.zeros[1], string.rep('\0', 1000) .. 'tail')
  T.eq('directory gives nil', r.directory[1], nil)
  T.eq('directory reason', r.directory[2], 'Is a directory')
  T.eq('empty write succeeds', r.truncate[1], true)
  T.eq('empty write: one value', r.truncate.n, 1)
  T.eq('missing directory fails', r.nodir[1], false)
  T.eq('missing directory reason', r.nodir[2], 'No such file or directory')
  T.eq('full disk fails', r.full[1], false)
  T.eq('full disk reason', r.full[2], 'No space left on device')
  T.eq('binary write', r.new[1], true)
  for _, name in ipairs({'fifo', 'zero_device'}) do
    T.eq(name .. ' gives nil', r[name][1], nil)
    T.eq(name .. ' reason', r[name][2], 'not a regular file')
  end
  for name, result in pairs(r) do T.check(name .. ' in a later frame', result.frame > 0) end
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("old.txt"), "");
  EXPECT_EQ(game.read("new.bin"), std::string("a\0b", 3));
}

// Names of the entries of a directory of the game folder.
std::set<std::string> entries(const GameFolder& game, const std::string& directory) {
  // A set makes the comparison independent of the order in which the directory is listed, which is
  // unspecified.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(game.at(directory)))
    names.insert(entry.path().filename().string());
  return names;
}

// A write that fails half-way (the file-size limit stands in for a full disk) leaves the old
// file as it was; a complete one replaces the file that a link names, with the old mode.
TEST(AsyncIOTest, AWriteReplacesItsTargetOnlyOnceItIsComplete) {
  GameFolder game;
  game.write("saves/save.txt", "good save");
  game.write("saves/mode.txt", "old");
  ASSERT_EQ(chmod(game.at("saves/mode.txt").c_str(), 0640), 0);
  game.write("real/target.txt", "old target");
  std::filesystem::create_symlink("../real/target.txt", game.at("saves/link.txt"));
  RunResult run = run_game(game, R"(
local ffi = require('ffi')
ffi.cdef[[
struct moxtest_rlimit { unsigned long cur, max; };
int getrlimit(int, struct moxtest_rlimit*);
int setrlimit(int, const struct moxtest_rlimit*);
void* signal(int, void*);
]]
local RLIMIT_FSIZE, SIGXFSZ = 1, 25
ffi.C.signal(SIGXFSZ, ffi.cast('void*', 1))  -- ignored: the write fails with EFBIG instead
local limit = ffi.new('struct moxtest_rlimit')
ffi.C.getrlimit(RLIMIT_FSIZE, limit)
local unlimited = limit.cur
limit.cur = 100000
ffi.C.setrlimit(RLIMIT_FSIZE, limit)
local r, count = {}, 0
local function keep(name) return function(...) r[name] = {...} count = count + 1 end end
mox.async_io.write('saves/save.txt', string.rep('x', 300000), function(...)
  r.cut = {...}
  limit.cur = unlimited
  ffi.C.setrlimit(RLIMIT_FSIZE, limit)
  mox.async_io.write('saves/mode.txt', 'new', keep('mode'))
  mox.async_io.write('saves/link.txt', 'through the link', keep('link'))
  mox.async_io.write('saves/fresh.txt', 'fresh', keep('fresh'))
end)
function engine_update()
  if count < 3 then return end
  T.eq('a cut write fails', r.cut[1], false)
  T.eq('with its reason', r.cut[2], 'File too large')
  for _, name in ipairs({'mode', 'link', 'fresh'}) do T.eq(name .. ' written', r[name][1], true) end
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::string save = game.read("saves/save.txt");
  EXPECT_TRUE(save == "good save") << "the old save holds " << save.size() << " bytes";
  EXPECT_EQ(game.read("saves/mode.txt"), "new");
  struct stat mode_info {};
  ASSERT_EQ(stat(game.at("saves/mode.txt").c_str(), &mode_info), 0);
  EXPECT_EQ(mode_info.st_mode & 07777, 0640u);
  EXPECT_TRUE(std::filesystem::is_symlink(game.at("saves/link.txt")));
  EXPECT_EQ(game.read("real/target.txt"), "through the link");
  const mode_t mask = umask(0);
  umask(mask);
  struct stat fresh_info {};
  ASSERT_EQ(stat(game.at("saves/fresh.txt").c_str(), &fresh_info), 0);
  EXPECT_EQ(fresh_info.st_mode & 07777, 0666u & ~mask);
  // Nothing is left beside the targets, neither from the failed write nor the others.
  EXPECT_EQ(entries(game, "saves"),
            (std::set<std::string>{"fresh.txt", "link.txt", "mode.txt", "save.txt"}));
  EXPECT_EQ(entries(game, "real"), std::set<std::string>{"target.txt"});
}

// The VM refuses blocks above 1 MiB, so a 4 MiB file cannot become a Lua string.
// The replacement takes over the owner, the group and every mode bit of the file it replaces.
// Where no temporary file can be made beside the target, the reason says so.
TEST(AsyncIOTest, AReplacedFileKeepsItsOwnerGroupAndModeBits) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give files to nobody:nogroup";
  const std::vector<moxtest::FileOwner> owners = {
      moxtest::nobody_with(04755), moxtest::nobody_with(02750), moxtest::nobody_with(01644),
      moxtest::nobody_with(06711)};
  GameFolder game;
  std::string lua = "local r, count = {}, 0\n";
  for (size_t i = 0; i < owners.size(); ++i) {
    const std::string name = "kept/" + std::to_string(i) + ".bin";
    game.write(name, "old");
    ASSERT_TRUE(moxtest::give(game.at(name), owners[i]));
    lua += "mox.async_io.write('" + name + "', 'new', function(...) r['" + name +
           "'] = {...} count = count + 1 end)\n";
  }
  lua += R"(
mox.async_io.write('/proc/version', 'x', function(...) r.proc = {...} count = count + 1 end)
function engine_update()
  if count < )" + std::to_string(owners.size() + 1) + R"( then return end
  for name, result in pairs(r) do
    if name ~= 'proc' then T.eq(name .. ' written', result[1], true) end
  end
  T.eq('no temporary file', r.proc[1], false)
  T.eq('names the step and the file', r.proc[2],
       'cannot create a temporary file beside /proc/version: No such file or directory')
  T.finish()
end
)";
  RunResult run = run_game(game, lua);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  for (size_t i = 0; i < owners.size(); ++i) {
    const std::string name = "kept/" + std::to_string(i) + ".bin";
    EXPECT_EQ(game.read(name), "new");
    EXPECT_EQ(moxtest::owner_of(game.at(name)), owners[i]) << name;
  }
}

TEST(AsyncIOTest, AResultTheVmCannotHoldFailsItsReadAndTheGameGoesOn) {
  GameFolder game;
  game.write("big.bin", std::string(4 << 20, 'b'));
  game.write("small.txt", "small");
  RunResult run = run_game(game, std::string("Engine.native('") + MOX_ALLOC_CAP_SO +
                                     "', 'cap_lua_allocations')(1048576)\n" + R"(
local big, small
mox.async_io.read('big.bin', function(...)
  big = {n = select('#', ...), ...}
  mox.async_io.read('small.txt', function(s) small = s end)
end)
function engine_update()
  if not small then return end
  T.eq('no bytes', big[1], nil)
  T.eq('nil and the reason', big.n, 2)
  T.match('why', big[2], 'not enough memory')
  T.eq('the next read is served', small, 'small')
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto errors = moxtest::messages_of(run.out, "FATAL ERROR");
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_NE(errors[0].find("big.bin"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("not enough memory"), std::string::npos) << errors[0];
}

#if !defined(__SANITIZE_ADDRESS__)
// The loader's copy of the bytes is gone once Lua has its own: a 64 MiB file adds about
// 64 MiB while the callback runs, not twice that.
TEST(AsyncIOTest, TheCallbackRunsWithTheBytesHeldOnce) {
  GameFolder game;
  game.write("big.bin", std::string(64 << 20, 'b'));
  RunResult run = run_game(game, R"(
local function rss_kb()
  for line in io.lines('/proc/self/status') do
    local kb = line:match('^VmRSS:%s*(%d+)') if kb then return tonumber(kb) end
  end
end
local got, grown
collectgarbage() collectgarbage()
local before = rss_kb()
mox.async_io.read('big.bin', function(bytes) grown = rss_kb() - before got = #bytes end)
function engine_update()
  if not got then return end
  T.eq('every byte', got, 64 * 1048576)
  T.check('held once', grown < 96 * 1024, grown .. ' kB more than before')
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}
#endif

// For a write the order is path, then callback, then data. Passing several bad arguments at once
// shows it: with a good path, a table as data and no callback, the complaint is about argument 3,
// and only with a valid callback does it move to argument 2.
TEST(AsyncIOTest, ArgumentsAreCheckedInOrderBeforeAnythingIsQueued) {
  GameFolder game;
  RunResult run = run_game(game, R"(
local io = mox.async_io
local function fails(name, pattern, f, ...)
  local ok, err = mox.pcall(f, ...)
  T.eq(name .. ' raises', ok, false)
  T.match(name .. ' message', err, pattern)
end
local cb = function() end
fails('read without callback', 'bad argument #2 .*function expected', io.read, 'x')
fails('read without path', 'bad argument #1 .*string expected', io.read, {}, cb)
fails('write: path first', 'bad argument #1', io.write, {}, {}, nil)
fails('write: callback before data', 'bad argument #3 .*function expected', io.write, 'p', {}, nil)
fails('write without callback', 'bad argument #3', io.write, 'p', 'data')
fails('write: data last', 'bad argument #2 .*string expected', io.write, 'p', {}, cb)
T.done()
)", 5);
  // The script does not quit by itself, so the run ends after its five frames.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_FALSE(game.exists("p"));
  const auto lines = moxtest::log_lines(run.out);
  // Getting the line count back means no worker was ever started, so none of the rejected calls
  // reached the queue.
  EXPECT_EQ(find_line(lines, kStarting), lines.size()) << run.out;
}

TEST(AsyncIOTest, BacklogBehindABusyWorkerStartsASecondAndNeverAFifth) {
  GameFolder game;
  game.write("small.txt", "small");
  // A write to a named pipe keeps its worker busy until the pipe gets a reader.
  for (int i = 1; i <= 12; ++i)
    ASSERT_EQ(mkfifo(game.at("fifo" + std::to_string(i)).c_str(), 0600), 0);
  RunResult run = run_game(game, R"(
local done = 0
local function cb(s) T.eq('read result', type(s), 'string') done = done + 1 end
local function written(ok) T.eq('write result', ok, true) done = done + 1 end
-- More than a pipe holds: the worker stays in its write until the reader drains the pipe.
local big = string.rep('x', 1048576)
mox.async_io.write('fifo1', big, written)
-- Opening the reader waits for the worker's open; kept unread, it keeps the worker writing.
local first = io.open('fifo1', 'rb')
for i = 1, 6 do mox.async_io.read('small.txt', cb) end
log('six queued')
for i = 2, 12 do mox.async_io.write('fifo' .. i, 'x', written) end
for i = 1, 8 do mox.async_io.read('small.txt', cb) end
log('all queued')
T.eq('the first pipe gets all', #first:read('*a'), #big)
first:close()
for i = 2, 12 do
  local reader = io.open('fifo' .. i, 'rb')
  reader:read('*a')
  reader:close()
end
function engine_update()
  if done < 26 then return end
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto lines = moxtest::log_lines(run.out);
  const size_t six = find_line(lines, "six queued");
  const size_t all = find_line(lines, "all queued");
  ASSERT_LT(all, lines.size()) << run.out;
  EXPECT_EQ(count_lines(lines, kStarting, 0, six), 2u) << run.out;
  EXPECT_EQ(count_lines(lines, kStarting, 0, lines.size()), 4u) << run.out;
}

TEST(AsyncIOTest, IdleWorkersExitAndTheNextDispatchStartsOneAgain) {
  GameFolder game;
  RunResult run = run_game(game, R"(
local got, stage = 0, 0
mox.async_io.write('a.txt', 'x', function(ok) T.eq('written', ok, true) got = got + 1 end)
function engine_update()
  if stage == 0 and got == 1 then
    -- Processor time of a spinning thread never runs ahead of the clock.
    local start = os.clock()
    while os.clock() - start < 0.8 do end
    log('idle long enough')
    mox.async_io.read('a.txt', function(s) T.eq('read back', s, 'x') got = got + 1 end)
    stage = 1
  elseif stage == 1 and got == 2 then
    T.finish()
  end
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto lines = moxtest::log_lines(run.out);
  const size_t first = find_line(lines, kStarting);
  const size_t idle = find_line(lines, "idle long enough");
  ASSERT_LT(idle, lines.size()) << run.out;
  EXPECT_LT(first, idle) << run.out;
  EXPECT_EQ(count_lines(lines, kExiting, first, idle), 1u) << run.out;
  EXPECT_LT(find_line(lines, kStarting, idle), lines.size()) << run.out;
}

TEST(AsyncIOTest, FailingCallbacksAreLoggedAndEveryReferenceIsReleased) {
  GameFolder game;
  game.write("a.txt", "a");
  RunResult run = run_game(game, R"(
local held = setmetatable({}, {__mode = 'k'})
local delivered = 0
local function track(f) held[f] = true return f end
mox.async_io.read('a.txt', track(function() delivered = delivered + 1 error('callback boom', 0) end))
mox.async_io.read('a.txt', track(function(s) delivered = delivered + 1 end))
mox.async_io.write('b.txt', 'y', track(function() delivered = delivered + 1 return 1, 2, 3 end))
mox.async_io.read('missing', track(function() delivered = delivered + 1 error({}) end))
function engine_update()
  if delivered < 4 then return end
  collectgarbage()
  collectgarbage()
  T.eq('no callback still referenced', next(held), nil)
  T.finish()
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  const auto errors = moxtest::messages_of(run.out, "FATAL ERROR");
  EXPECT_TRUE(std::find(errors.begin(), errors.end(), "Failed to make async IO call: callback boom") !=
              errors.end())
      << run.out;
  EXPECT_EQ(run.out.find("stack size deviation"), std::string::npos) << run.out;
}

}  // namespace

// A mod that asks from inside a coroutine gets its answer like any other: the result goes to
// the state the coroutine belongs to, whether the coroutine is suspended or has ended by then.
// (Such results were once dropped as if their state had gone.)
TEST(AsyncIOTest, CallsMadeInACoroutineReachTheirCallbacks) {
  GameFolder game;
  game.write("in.txt", "coroutine bytes");
  RunResult run = run_game(game, R"(
local got = {}
local suspended = coroutine.create(function()
  mox.async_io.read('in.txt', function(bytes) got.read = bytes end)
  coroutine.yield()
end)
local ended = coroutine.wrap(function()
  mox.async_io.write('out.txt', 'written', function(ok) got.write = ok end)
  file.FileHash('in.txt', function(digest) got.hash = digest end)
end)
T.eq('suspended', select(2, coroutine.resume(suspended)), nil)
ended()
function engine_update()
  if got.read == nil or got.write == nil or got.hash == nil then return end
  T.eq('read', got.read, 'coroutine bytes')
  T.eq('write', got.write, true)
  T.eq('written', io.open('out.txt'):read('*a'), 'written')
  T.eq('hash', got.hash, file.FileHash('in.txt'))
  T.finish()
end
)");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}
