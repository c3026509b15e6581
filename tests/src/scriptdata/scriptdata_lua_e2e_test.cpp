// End to end: mox.scriptdata.identify and mox.scriptdata.recode in the stand-in host, on
// documents the test lays out byte by byte and hands over as files.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "game_folder.h"
#include "scriptdata/ScriptData.h"

using moxtest::GameFolder;
using moxtest::RunResult;
using vldhook::scriptdata::ScriptData;

namespace {

// Expected bytes come straight from the C++ reader and writer, so the Lua tests check what the
// binding passes in and returns, not the format itself. Malformed input would throw here, before
// any host runs.
std::string recoded(const std::string& bytes, bool is32bit) {
  ScriptData doc(bytes.size(), sdtest::data_of(bytes));
  return doc.GetRoot()->Serialise(is32bit);
}

RunResult run_with_documents(const std::string& lua) {
  GameFolder game;
  const auto doc32 = sdtest::build_document(sdtest::rich_document(), true).bytes;
  const auto doc64 = sdtest::build_document(sdtest::rich_document(), false).bytes;
  game.write("sd/doc32.bin", doc32);
  game.write("sd/doc64.bin", doc64);
  game.write("sd/want64.bin", recoded(doc32, false));
  game.write("sd/want32.bin", recoded(doc32, true));
  game.write("sd/want64from64.bin", recoded(doc64, false));
  return moxtest::run_script(game,
      "local function read(name)\n"
      "  local f = assert(io.open('sd/' .. name .. '.bin', 'rb'))\n"
      "  local s = f:read('*a')\n"
      "  f:close()\n"
      "  return s\n"
      "end\n"
      "local doc32, doc64 = read('doc32'), read('doc64')\n"
      "local want64, want32, want64from64 = read('want64'), read('want32'), read('want64from64')\n"
      "local sd = mox.scriptdata\n" +
      lua);
}

}  // namespace

// The 151 and 152 byte cases sit on either side of the detection limit: the last word tested is
// word 37, which ends at byte 4 * 37 + 4 = 152, so anything shorter counts as 32-bit. Nil and a
// table are treated like empty data and raise no error, unlike in recode.
TEST(ScriptDataLuaTest, IdentifyReportsTheLayout) {
  RunResult run = run_with_documents(
      "T.eq('sub-table', type(sd), 'table')\n"
      "T.eq('short', sd.identify('abc').is32bit, true)\n"
      "T.eq('151 zero bytes', sd.identify(string.rep('\\0', 151)).is32bit, true)\n"
      "T.eq('152 zero bytes', sd.identify(string.rep('\\0', 152)).is32bit, false)\n"
      "T.eq('nil has no bytes', sd.identify(nil).is32bit, true)\n"
      "T.eq('table has no bytes', sd.identify({}).is32bit, true)\n"
      "T.eq('32-bit document', sd.identify(doc32).is32bit, true)\n"
      "T.eq('64-bit document', sd.identify(doc64).is32bit, false)\n"
      "local fields = 0\n"
      "for _ in pairs(sd.identify(doc64)) do fields = fields + 1 end\n"
      "T.eq('one field', fields, 1)\n"
      "T.check('a new table each call', sd.identify(doc64) ~= sd.identify(doc64))\n"
      "local id = Engine.new_state()\n"
      "local ok, kind = Engine.eval(id, 'return type(mox.scriptdata.recode)')\n"
      "T.eq('second state', kind, 'function')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The option is judged by Lua truthiness, so 1 selects 32-bit just as true does, while a missing
// field counts as false. The last check goes through 64-bit and must reach the same bytes as a
// direct 32-bit recoding.
TEST(ScriptDataLuaTest, RecodeWritesTheChosenLayout) {
  RunResult run = run_with_documents(
      "T.check('empty options: 64-bit', sd.recode(doc32, {}) == want64)\n"
      "T.check('is32bit false: 64-bit', sd.recode(doc32, {is32bit = false}) == want64)\n"
      "T.check('is32bit 1: 32-bit', sd.recode(doc32, {is32bit = 1}) == want32)\n"
      "T.check('64-bit again', sd.recode(doc64, {}) == want64from64)\n"
      "T.eq('identify of a recoding', sd.identify(sd.recode(doc32, {})).is32bit, false)\n"
      "T.check('back to 32-bit', sd.recode(sd.recode(doc32, {}), {is32bit = true}) == want32)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Misuse and malformed documents are Lua errors a mod can catch; the game goes on.
TEST(ScriptDataLuaTest, RecodeFailuresAreLuaErrors) {
  // Both cut documents keep their whole header (104 of 120 bytes, 156 of 200), so it is the data
  // behind it that is missing. is32bit chooses only the output layout and cannot change how the
  // input is read. A number is refused as data, without Lua's usual conversion to a string. The
  // final recode shows that the failures left the state usable.
  RunResult run = run_with_documents(
      "local function fails(name, pattern, ...)\n"
      "  local ok, err = mox.pcall(sd.recode, ...)\n"
      "  T.eq(name .. ' fails', ok, false)\n"
      "  T.match(name .. ' message', err, pattern)\n"
      "end\n"
      "local options = 'Second argument to mox%.scriptdata%.recode must be a table'\n"
      "fails('no options', options, doc32)\n"
      "fails('string options', options, doc32, 'is32bit')\n"
      "fails('nil data', \"bad argument #1 to '.-' %(string expected, got nil%)\", nil, {})\n"
      "fails('number data', 'bad argument #1 .-string expected, got number', 5, {})\n"
      "local invalid = 'mox%.scriptdata%.recode: the data is not a valid scriptdata document'\n"
      "fails('empty', invalid, '', {})\n"
      "fails('cut short', invalid, doc32:sub(1, 120), {})\n"
      "fails('64-bit cut short', invalid, doc64:sub(1, 200), {is32bit = true})\n"
      "fails('all ones', invalid, string.rep('\\255', 300), {})\n"
      "T.check('still working', sd.recode(doc32, {}) == want64)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}
