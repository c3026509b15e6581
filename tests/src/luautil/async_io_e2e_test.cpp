// End to end: mox.async_io in the stand-in host — results in later frames, error texts, argument
// checks, the worker pool's growth, limit and idle exit, and failing callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::LogLine;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

RunResult run_game(GameFolder& game, const std::string& lua, int frames = 5000000) {
  game.write("mods/base/base.lua", "");
  game.write_main(lua);
  RunOptions options;
  options.frames = frames;
  return run_host(game, options);
}

// Index of the first line at or after `from` whose message is `message`, or the line count.
size_t find_line(const std::vector<LogLine>& lines, const std::string& message, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].message == message) return i;
  return lines.size();
}

size_t count_lines(const std::vector<LogLine>& lines, const std::string& message, size_t from,
                   size_t to) {
  return static_cast<size_t>(
      std::count_if(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to),
                    [&](const LogLine& line) { return line.message == message; }));
}

const char* kStarting = "Starting async IO thread";
const char* kExiting = "Exiting async IO thread";

TEST(AsyncIOTest, ResultsAndSystemErrorTextsReachCallbacksInLaterFrames) {
  GameFolder game;
  game.write("empty.txt", "");
  game.write("zeros.bin", std::string(1000, '\0') + "tail");
  game.write("old.txt", "old contents");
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
T.eq('no callback during the calls', count, 0)
function engine_update(frame)
  if count < 8 then return end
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
  for name, result in pairs(r) do T.check(name .. ' in a later frame', result.frame > 0) end
  T.done()
  Engine.quit(0)
end
)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("old.txt"), "");
  EXPECT_EQ(game.read("new.bin"), std::string("a\0b", 3));
}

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
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_FALSE(game.exists("p"));
  const auto lines = moxtest::log_lines(run.out);
  EXPECT_EQ(find_line(lines, kStarting), lines.size()) << run.out;
}

TEST(AsyncIOTest, BacklogBehindABusyWorkerStartsASecondAndNeverAFifth) {
  GameFolder game;
  game.write("small.txt", "small");
  // A read of a named pipe keeps its worker busy until the pipe gets a writer.
  for (int i = 1; i <= 12; ++i)
    ASSERT_EQ(mkfifo(game.at("fifo" + std::to_string(i)).c_str(), 0600), 0);
  RunResult run = run_game(game, R"(
local done = 0
local function cb(s) T.eq('read result', type(s), 'string') done = done + 1 end
mox.async_io.read('fifo1', cb)
-- Opening the writer waits for the worker's open; kept open, it keeps the worker reading.
local first = io.open('fifo1', 'wb')
for i = 1, 6 do mox.async_io.read('small.txt', cb) end
log('six queued')
for i = 2, 12 do mox.async_io.read('fifo' .. i, cb) end
for i = 1, 8 do mox.async_io.read('small.txt', cb) end
log('all queued')
first:close()
for i = 2, 12 do io.open('fifo' .. i, 'wb'):close() end
function engine_update()
  if done < 26 then return end
  T.done()
  Engine.quit(0)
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
    T.done()
    Engine.quit(0)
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
  T.done()
  Engine.quit(0)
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
