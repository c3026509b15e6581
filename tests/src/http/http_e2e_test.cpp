// End to end: dohttpreq in the stand-in game against the tests' local server — identifiers,
// when callbacks run, what they receive, progress, closed states, bad arguments and exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "game_folder.h"
#include "local_http_server.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::run_host;

namespace {

// `frame` is the last frame the engine has run; wait_for(cond) runs frames until cond holds.
const std::string kPrelude = moxtest::wait_for_prelude(10);

class HttpE2ETest : public ::testing::Test {
 protected:
  // Lua that sets the global URL(path) and the globals TLS_URL and CLOSED_URL.
  std::string urls() const {
    return "function URL(path) return '" + server.url("") + "' .. path end\n" +
           "TLS_URL = '" + server.tls_url("/single") + "'\n" + "CLOSED_URL = '" +
           server.closed_url() + "'\n";
  }

  // The scripts end the run themselves once the replies are in.
  RunResult run(const std::string& lua, int frames = 3000) {
    moxtest::ScriptOptions options;
    options.ending = moxtest::Ending::None;
    options.run.frames = frames;
    return moxtest::run_script(game, kPrelude + urls() + lua, options);
  }

  // Declared before the folder, so it is destroyed after it and is still up when the game folder
  // goes.
  moxtest::LocalHttpServer server;
  GameFolder game;
};

TEST_F(HttpE2ETest, IdentifiersCountAcrossStatesAndCallbacksWaitForTheThirdUpdate) {
  RunResult result = run(
      "local got, during = {}, true\n"
      "local function keep(...) local body, id = ... got[#got + 1] = {n = select('#', ...),\n"
      "  id = id, body = body, frame = frame, during = during} end\n"
      "file.FileHash('engine/main.lua', function() got[#got + 1] = {hash = true} end)\n"
      "T.eq('first id', dohttpreq(URL('/single'), keep), 1)\n"
      "local other = Engine.new_state()\n"
      "local ok, id = Engine.eval(other, \"seen = 'none' return dohttpreq('\" .. URL('/single')\n"
      "  .. \"', function(body, id) seen = body .. ' ' .. id end)\")\n"
      "T.eq('second state id', id, '2')\n"
      "T.eq('third id', dohttpreq(URL('/single'), keep), 3)\n"
      "during = false\n"
      "T.eq('no callback during the calls', #got, 0)\n"
      "sleep_ms(1000)  -- every result is posted before the first frame\n"
      "function engine_update(f)\n"
      "  frame = f\n"
      "  if f == 1 then T.eq('posted during frame 1', dohttpreq(URL('/single'), keep), 4)\n"
      "    sleep_ms(1000) end\n"
      "  if f == 2 then T.eq('nothing in the first two frames', #got, 0) end\n"
      "  if f ~= 3 then return end\n"
      "  T.eq('everything in the third update', #got, 4)\n"
      "  local ids = {}\n"
      "  for i = 1, 3 do local g = got[i]\n"
      "    ids[#ids + 1] = g.id T.eq('three arguments', g.n, 3)\n"
      "    T.eq('body', g.body, '0123456789')\n"
      "    T.eq('after frame 2', g.frame, 2) T.eq('not during a call', g.during, false) end\n"
      "  table.sort(ids)\n"
      "  T.eq('ids of this state', table.concat(ids, ','), '1,3,4')\n"
      "  T.eq('hash results after HTTP completions', got[4].hash, true)\n"
      "  T.eq('other state got its own', select(2, Engine.eval(other, 'return seen')),\n"
      "       '0123456789 2')\n"
      "  T.finish()\n"
      "end\n",
      10);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  auto logs = messages_of(result.out, "Log");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "CURL_INITD"), 1) << result.out;
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "HTTP request to " + server.url("/single")), 4);
}

TEST_F(HttpE2ETest, CallbacksReceiveBodyIdentifierAndStatusTable) {
  RunResult result = run(
      "local cases = {\n"
      "  {url = URL('/missing'), status = 404, ok = false, body = 'no such page'},\n"
      "  {url = URL('/redirect'), status = 200, ok = true, body = 'final page',\n"
      "   headers = {['X-Shared'] = 'first', ['X-First'] = 'one', ['X-Second'] = 'two'}},\n"
      "  {url = URL('/zeros'), status = 200, ok = true, body = 'a\\0b\\0\\0c'},\n"
      "  {url = URL('/empty'), status = 200, ok = true, body = ''},\n"
      "  {url = URL('/raw-headers'), status = 200, ok = true, body = 'raw',\n"
      "   headers = {['X-Empty'] = '\\r\\n', ['X-One'] = 'a', ['X-Nospace'] = false}},\n"
      "  {url = TLS_URL, status = 0, ok = false, body = '', error = 'certificate'},\n"
      "  {url = CLOSED_URL, status = 0, ok = false, body = '', error = 'connect'},\n"
      "  {url = URL('/loop'), status = 302, ok = false, body = '',\n"
      "   error = '^too many redirects: Maximum %(50%) redirects followed$'},\n"
      "}\n"
      "local done = 0\n"
      "for _, c in ipairs(cases) do\n"
      "  c.id = dohttpreq(c.url, function(body, id, st)\n"
      "    c.got = {body, id, st} done = done + 1 end)\n"
      "end\n"
      "wait_for(function() return done == #cases end, function()\n"
      "  for _, c in ipairs(cases) do\n"
      "    local body, id, st = unpack(c.got)\n"
      "    T.eq(c.url .. ' body', body, c.body) T.eq(c.url .. ' length', #body, #c.body)\n"
      "    T.eq(c.url .. ' id', id, c.id)\n"
      "    T.eq(c.url .. ' statusCode', st.statusCode, c.status)\n"
      "    T.eq(c.url .. ' querySucceeded', st.querySucceeded, c.ok)\n"
      "    T.eq(c.url .. ' url', st.url, c.url)\n"
      "    T.eq(c.url .. ' headers', type(st.headers), 'table')\n"
      "    -- libcurl's reason, only where the transfer itself failed\n"
      "    if c.error then T.match(c.url .. ' error', st.error, c.error)\n"
      "    else T.eq(c.url .. ' no error', st.error, nil) end\n"
      "    for name, value in pairs(c.headers or {}) do\n"
      "      T.eq(c.url .. ' header ' .. name, st.headers[name], value or nil) end\n"
      "  end\n"
      "end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

// A request made inside a coroutine is answered like any other, with its progress, whether the
// coroutine is suspended or has ended when the reply comes. (Such replies were once dropped as
// if their state had gone.)
TEST_F(HttpE2ETest, ARequestMadeInACoroutineIsAnswered) {
  // The first coroutine is still suspended at its yield when the reply comes, the second has
  // already returned. The wait tests for nil and not for an empty string, because '' is the reply
  // expected from /empty. /progress is used for the first request so that its progress callback is
  // exercised from a coroutine too.
  RunResult result = run(
      "local got = {}\n"
      "local suspended = coroutine.create(function()\n"
      "  got.id = dohttpreq(URL('/progress'), function(body, id) got.body, got.id_back = body, id end,\n"
      "                     function() got.progress = true end)\n"
      "  coroutine.yield()\n"
      "end)\n"
      "coroutine.resume(suspended)\n"
      "coroutine.wrap(function()\n"
      "  dohttpreq(URL('/empty'), function(body) got.empty = body end)\n"
      "end)()\n"
      "wait_for(function() return got.body ~= nil and got.empty ~= nil end, function()\n"
      "  T.check('body', #got.body > 0)\n"
      "  T.eq('identifier', got.id_back, got.id)\n"
      "  T.eq('progress reported', got.progress, true)\n"
      "  T.eq('from the ended coroutine', got.empty, '')\n"
      "end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}

TEST_F(HttpE2ETest, OnlyHttpAndHttpsAreRequestedOrFollowed) {
  RunResult result = run(
      "local held = setmetatable({}, {__mode = 'k'})\n"
      "local function track(f) held[f] = true return f end\n"
      "local refused = {'file:///etc/hostname', 'dict://127.0.0.1/x', 'gopher://127.0.0.1/x',\n"
      "  'ftp://127.0.0.1/x', 5, '', '127.0.0.1/single', 'http:/x', ' http://127.0.0.1/',\n"
      "  'httpx://127.0.0.1/'}\n"
      "for _, url in ipairs(refused) do\n"
      "  local ok, e = mox.pcall(dohttpreq, url, track(function() end), track(function() end))\n"
      "  T.eq(tostring(url) .. ' refused', ok, false)\n"
      "  T.match(tostring(url) .. ' message', e, 'http:// or https://')\n"
      "end\n"
      "collectgarbage() collectgarbage()\n"
      "T.eq('no reference taken', next(held), nil)\n"
      "local got = {}\n"
      "local upper = 'HTTP' .. URL('/single'):sub(5)\n"
      "T.eq('first launched request', dohttpreq(upper, function(b, i, st) got.upper = st end), 1)\n"
      "local closed_port = CLOSED_URL:match(':(%d+)')\n"
      "dohttpreq(URL('/to-ftp?port=' .. closed_port), function(b, i, st) got.ftp = st end)\n"
      "wait_for(function() return got.upper and got.ftp end, function()\n"
      "  T.eq('scheme in capitals', got.upper.querySucceeded, true)\n"
      "  T.eq('redirect to ftp not followed', got.ftp.querySucceeded, false)\n"
      "  T.eq('the redirect was the last response', got.ftp.statusCode, 302)\n"
      "  T.match('why', got.ftp.error, 'ftp')\n"
      "end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  auto logs = messages_of(result.out, "Log");
  // Two lines, for the capitals request and for the one that is redirected. The ten refusals log
  // no request, and neither does the redirect target.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& m) { return m.rfind("HTTP request to ", 0) == 0; }),
            2) << result.out;
}

// The VM is made to refuse blocks above 1 MiB, so a 4 MiB body cannot become a Lua string.
TEST_F(HttpE2ETest, ABodyTheVmCannotHoldFailsItsRequestAndTheGameGoesOn) {
  // The cap is 1048576 bytes and the body 4194304, so creating the Lua string fails although the
  // transfer worked. The callback must still run, with an empty body, the received status 200,
  // querySucceeded false and the reason in `error`. It starts another request from inside itself,
  // and the wait ends only when that one is answered, which shows that delivery goes on after the
  // failure.
  RunResult result = run(
      std::string("Engine.native('") + MOX_ALLOC_CAP_SO + "', 'cap_lua_allocations')(1048576)\n" +
      "local big, small\n"
      "local big_url = URL('/big?bytes=4194304')\n"
      "local big_id = dohttpreq(big_url, function(...) big = {...}\n"
      "  dohttpreq(URL('/single'), function(body) small = body end) end, function() end)\n"
      "wait_for(function() return small ~= nil end, function()\n"
      "  local body, id, st = unpack(big)\n"
      "  T.eq('no body', body, '')\n"
      "  T.eq('its identifier', id, big_id)\n"
      "  T.eq('failed', st.querySucceeded, false)\n"
      "  T.eq('status as received', st.statusCode, 200)\n"
      "  T.eq('url', st.url, big_url)\n"
      "  T.match('why', st.error, 'not enough memory')\n"
      "  T.eq('the next request is served', small, '0123456789')\n"
      "end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  const auto errors = messages_of(result.out, "FATAL ERROR");
  // An assertion, because errors[0] is read next. Exactly one report is expected: the follow-up
  // request fits under the cap and must add none.
  ASSERT_EQ(errors.size(), 1u) << result.out;
  EXPECT_NE(errors[0].find(server.url("/big?bytes=4194304")), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("not enough memory"), std::string::npos) << errors[0];
}

#if !defined(__SANITIZE_ADDRESS__)
// The loader's copy of a body is gone once Lua has its own: a 64 MiB body adds about 64 MiB
// while the callback runs, not twice that.
TEST_F(HttpE2ETest, TheCallbackRunsWithTheBodyHeldOnce) {
  // Memory is read from VmRSS inside the callback, while the body is certainly alive, and compared
  // with a value taken after a full collection. The limit of 96 * 1024 kB is 96 MiB, halfway
  // between one copy (64 MiB) and two (128 MiB), which leaves 32 MiB for unrelated growth. The
  // test is left out under AddressSanitizer, which keeps freed memory in quarantine, so resident
  // size would not show the release.
  RunResult result = run(
      "local function rss_kb()\n"
      "  for line in io.lines('/proc/self/status') do\n"
      "    local kb = line:match('^VmRSS:%s*(%d+)') if kb then return tonumber(kb) end end\n"
      "end\n"
      "local size, got, grown = 64 * 1048576\n"
      "collectgarbage() collectgarbage()\n"
      "local before = rss_kb()\n"
      "dohttpreq(URL('/big?bytes=' .. size), function(body) grown = rss_kb() - before\n"
      "  got = #body end)\n"
      "wait_for(function() return got ~= nil end, function()\n"
      "  T.eq('the whole body', got, size)\n"
      "  T.check('held once', grown < 96 * 1024, grown .. ' kB more than before')\n"
      "end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
}
#endif

TEST_F(HttpE2ETest, ProgressComesFirstAndARaisingProgressCallbackChangesNothing) {
  RunResult result = run(
      "local events, raised_done = {}, nil\n"
      "local id = dohttpreq(URL('/progress'),\n"
      "  function(body) events[#events + 1] = {done = #body, frame = frame} end,\n"
      "  function(i, got, total) events[#events + 1] = {id = i, got = got, total = total,\n"
      "    frame = frame} end)\n"
      "dohttpreq(URL('/progress'), function(body, i, st) raised_done = st.statusCode end,\n"
      "  function() error('progress failure') end)\n"
      "sleep_ms(2500)  -- both transfers have ended before the first frame\n"
      "local top\n"
      "function engine_update(f)\n"
      "  frame = f\n"
      "  if f == 1 then top = Engine.stack_top() end\n"
      "  if f < 4 then return end\n"
      "  T.eq('stack unchanged by the drain', Engine.stack_top(), top)\n"
      "  T.eq('completion despite the raising progress callback', raised_done, 200)\n"
      "  T.check('progress reported', #events > 1)\n"
      "  local last = 0\n"
      "  for i, e in ipairs(events) do\n"
      "    T.eq('all in the third update', e.frame, 2)\n"
      "    if i < #events then T.eq('progress id', e.id, id) T.eq('total', e.total, 65536)\n"
      "      T.check('increasing below the total', e.got > last and e.got < 65536) last = e.got\n"
      "    else T.eq('completion last', e.done, 65536) end\n"
      "  end\n"
      "  T.finish()\n"
      "end\n",
      10);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(result.out.find("progress failure"), std::string::npos) << result.out;
}

// The second state is closed while its request is still waiting on a 300 ms answer. The control
// request starts later and takes 600 ms, so once its reply is delivered the other one has had its
// turn and the check for silence means something.
TEST_F(HttpE2ETest, AReplyForAClosedStateIsDroppedSilently) {
  RunResult result = run(
      "local other = Engine.new_state()\n"
      "Engine.eval(other, \"dohttpreq('\" .. URL('/slow?ms=300') ..\n"
      "  \"', function() print('CLOSED STATE RAN') end, function() end)\")\n"
      "Engine.close_state(other, 'loader')\n"
      "local control\n"
      "dohttpreq(URL('/slow?ms=600'), function(body) control = body end)\n"
      "wait_for(function() return control ~= nil end, function()\n"
      "  T.eq('the open state got its reply', control, 'slow') end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  // Calling into the closed state could crash the game, so ending without a signal is checked on
  // its own.
  EXPECT_EQ(result.signal, 0);
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(result.out.find("CLOSED STATE RAN"), std::string::npos) << result.out;
}

// A missing callback gives the same message as no arguments at all, while a URL of the wrong type
// is named by its type. The last request gets identifier 1, so none of the four failures took one.
// It goes to a port that refuses connections, which also shows that a failed connection is
// delivered to the callback, and that an explicit nil for progress counts as leaving it out.
TEST_F(HttpE2ETest, BadArgumentsRaiseAndLaunchNothing) {
  RunResult result = run(
      "local function err(...) local ok, e = mox.pcall(dohttpreq, ...) T.eq('fails', ok, false)\n"
      "  return e end\n"
      "local needed = 'dohttpreq(url, callback [, progress]): a URL and a callback are needed'\n"
      "T.eq('no arguments', err(), needed)\n"
      "T.eq('no callback', err(CLOSED_URL), needed)\n"
      "local url_error = 'dohttpreq: the URL must be a string or a number, not '\n"
      "T.eq('table URL', err({}, print), url_error .. 'table')\n"
      "T.eq('nil URL', err(nil, print), url_error .. 'nil')\n"
      "local got\n"
      "-- nil as the third argument: no progress callback\n"
      "T.eq('identifiers untouched', dohttpreq(CLOSED_URL, function(b, i) got = i end, nil), 1)\n"
      "wait_for(function() return got ~= nil end, function() T.eq('delivered', got, 1) end)\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LUA_CHECKS(result);
  auto logs = messages_of(result.out, "Log");
  // One line only, from the valid request at the end.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& m) { return m.rfind("HTTP request to ", 0) == 0; }),
            1) << result.out;
}

TEST_F(HttpE2ETest, ExitJoinsARunningRequestAndDropsItsReply) {
  RunResult result = run(
      "dohttpreq(URL('/slow?ms=700'), function() print('CALLBACK AT EXIT') end)\n"
      "T.finish()\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.signal, 0);
  EXPECT_LUA_CHECKS(result);
  EXPECT_EQ(result.out.find("CALLBACK AT EXIT"), std::string::npos) << result.out;
  auto logs = messages_of(result.out, "Log");
  auto init = std::find(logs.begin(), logs.end(), "CURL_INITD");
  auto closed = std::find(logs.begin(), logs.end(), "CURL CLOSED");
  EXPECT_TRUE(init != logs.end() && closed != logs.end() && init < closed) << result.out;
}

}  // namespace
