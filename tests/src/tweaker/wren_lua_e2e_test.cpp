// End to end: Wren objects published with LuaInterface.register_object and called from Lua
// with mox.wren_io.invoke in the stand-in game: keys per mod, signatures, the conversions both
// ways, every error a caller can meet, and the VM created by the first call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunResult;

namespace {

// Lua: the message of calling f with the arguments, or 'no error'.
const char* kErrorOf =
    "local function error_of(f, ...)\n"
    "  local ok, message = mox.pcall(f, ...)\n"
    "  return ok and 'no error' or message\n"
    "end\n"
    "local invoke = mox.wren_io.invoke\n";

// The base mod loads the two mods that publish "api".
const char* kBaseWren =
    "import \"__raw_force_load/mymod/main\"\n"
    "import \"__raw_force_load/other/main\"\n"
    "class BaseTweaker {\n"
    "  static tweak(name, ext, text) { text }\n"
    "}\n";

const char* kMymodWren = R"wren(
import "base/native/LuaInterface_001" for LuaInterface
class Api {
  construct new() {}
  f() { "no arguments" }
  f(a) { "one %(a)" }
  f { "getter" }
  add(a, b) { a + b }
  echo(x) { x }
  type_of(x) { x.type.name }
  sum16(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) {
    return [a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p].reduce {|x, y| x + y }
  }
  list() { [1, "two", true, [3], {"k": 1}, null, Api, 4.5] }
  empty_list() { [] }
  map() { {"n": 1, "s": "str", "b": false, 1: "number key", "l": [1], "m": {}, "nul": null, "c": Api} }
  nothing() { null }
  zero() { "a\0b" }
  boom() { Fiber.abort("boom from Wren") }
  x=(value) { _x = value }
  x_is() { _x }
  +(other) { "plus %(other)" }
  ==(other) { other == "same" }
  !=(other) { other != "same" }
  - { "negated" }
  ! { "not" }
  errors() { __errors }
  static errors=(value) { __errors = value }
}
LuaInterface.register_object("api", Api.new())
Api.errors = [
  Fiber.new { LuaInterface.register_object("api", 1) }.try(),
  Fiber.new { LuaInterface.register_object(5, 1) }.try()
]
)wren";

// Uses the name "api" again on purpose. The key is mod plus name, here other/api, so it doesn't
// collide with mymod/api.
const char* kOtherWren = R"wren(
import "base/native/LuaInterface_001" for LuaInterface
class Other {
  construct new() {}
  f() { "other mod" }
}
LuaInterface.register_object("api", Other.new())
)wren";

// The base mod's imports run both main.wren files while the VM starts, so the objects are
// registered before the first invoke looks one up.
void write_mods(GameFolder& game) {
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", kBaseWren);
  game.write("mods/mymod/wren/main.wren", kMymodWren);
  game.write("mods/other/wren/main.wren", kOtherWren);
}

RunResult run_main(GameFolder& game, const std::string& lua) {
  // The tests set up their own base mod, or none.
  moxtest::ScriptOptions options;
  options.base = moxtest::BaseLua::Untouched;
  return moxtest::run_script(game, std::string(kErrorOf) + lua, options);
}

}  // namespace

// No XML parse happens before the first invoke: the call itself brings the VM up.
TEST(WrenLuaTest, PublishedObjectsAreCalledByModAndName) {
  GameFolder game;
  write_mods(game);
  // The parser count is checked first and last, so nothing between can have started the VM by way
  // of a parse. The sum 1 + 2 + ... + 16 is 136, which shows that each of the sixteen arguments
  // arrives. select('#') tells one nil from no result at all, which a comparison with nil can't.
  // The second Lua state gets 'one 7' from the object published in the same VM.
  RunResult run = run_main(game,
      "T.eq('parser not reached', Engine.parser_calls(), 0)\n"
      "T.eq('no arguments is a call, not a getter', invoke('mymod', 'api', nil, 'f'), 'no arguments')\n"
      "T.eq('one argument', invoke('mymod', 'api', {}, 'f', 'x'), 'one x')\n"
      "T.eq('numbers', invoke('mymod', 'api', nil, 'add', 2, 3.5), 5.5)\n"
      "T.eq('strings stay strings', invoke('mymod', 'api', nil, 'type_of', '12'), 'String')\n"
      "T.eq('numbers stay numbers', invoke('mymod', 'api', nil, 'type_of', 12), 'Num')\n"
      "T.eq('same name, other mod', invoke('other', 'api', nil, 'f'), 'other mod')\n"
      "T.eq('sixteen arguments', invoke('mymod', 'api', nil, 'sum16', 1, 2, 3, 4, 5, 6, 7, 8, 9,\n"
      "     10, 11, 12, 13, 14, 15, 16), 136)\n"
      "T.eq('Lua string to its first zero byte', invoke('mymod', 'api', nil, 'echo', 'x\\0y'), 'x')\n"
      "T.eq('Wren string to its first zero byte', invoke('mymod', 'api', nil, 'zero'), 'a')\n"
      "T.eq('boolean result', invoke('mymod', 'api', nil, 'echo', 'x') == 'x', true)\n"
      "local n = select('#', invoke('mymod', 'api', nil, 'nothing'))\n"
      "T.eq('null is one nil', n, 1)\n"
      "T.eq('null value', invoke('mymod', 'api', nil, 'nothing'), nil)\n"
      "local id = Engine.new_state()\n"
      "local ok, text = Engine.eval(id, \"return mox.wren_io.invoke('mymod', 'api', nil, 'f', 7)\")\n"
      "T.eq('another Lua state reaches the same object', text, 'one 7')\n"
      "T.eq('still no parse', Engine.parser_calls(), 0)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// A name is called with one "_" a Lua argument: setters and binary operators take one, unary
// operators none, which gives a signature no unary operator has.
TEST(WrenLuaTest, SettersAndOperatorsAreCalledByTheirNames) {
  GameFolder game;
  write_mods(game);
  RunResult run = run_main(game,
      "T.eq('setter', invoke('mymod', 'api', nil, 'x=', 7), 7)\n"
      "T.eq('the setter set it', invoke('mymod', 'api', nil, 'x_is'), 7)\n"
      "T.eq('binary operator', invoke('mymod', 'api', nil, '+', 2), 'plus 2')\n"
      "T.eq('==', invoke('mymod', 'api', nil, '==', 'same'), true)\n"
      "T.eq('== other', invoke('mymod', 'api', nil, '==', 'else'), false)\n"
      "T.eq('!=', invoke('mymod', 'api', nil, '!=', 'same'), false)\n"
      "local unary = 'Failed to run Wren function mymod/api.%s(): Wren error occurred during invocation'\n"
      "T.eq('unary minus', error_of(invoke, 'mymod', 'api', nil, '-'), unary:format('-'))\n"
      "T.eq('unary not', error_of(invoke, 'mymod', 'api', nil, '!'), unary:format('!'))\n"
      "T.eq('setter without its argument', error_of(invoke, 'mymod', 'api', nil, 'x='),\n"
      "     unary:format('x='))\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(WrenLuaTest, ResultsConvertOneLevelDeep) {
  GameFolder game;
  write_mods(game);
  // Elements that don't convert leave holes and don't shift the rest: the inner list, the map,
  // null and the class at places 4 to 7 become nil, and 4.5 stays at 8. In the map, an entry is
  // dropped when its key is not a string or its value is a list, map, null or class, which leaves
  // b, n and s. The keys go through tostring() so that a number key that slipped in would show up
  // in the joined text. They are sorted because pairs() has no fixed order.
  RunResult run = run_main(game,
      "local list = invoke('mymod', 'api', nil, 'list')\n"
      "T.eq('list is a table', type(list), 'table')\n"
      "local want = {1, 'two', true, nil, nil, nil, nil, 4.5}\n"
      "for i = 1, 8 do T.eq('list element ' .. i, list[i], want[i]) end\n"
      "T.eq('nothing past the end', next(list, 8), nil)\n"
      "local empty = invoke('mymod', 'api', nil, 'empty_list')\n"
      "T.eq('empty list', type(empty) == 'table' and next(empty) == nil, true)\n"
      "local map = invoke('mymod', 'api', nil, 'map')\n"
      "local keys = {}\n"
      "for k, v in pairs(map) do keys[#keys + 1] = tostring(k) end\n"
      "table.sort(keys)\n"
      "T.eq('only string keys with plain values', table.concat(keys, ','), 'b,n,s')\n"
      "T.eq('number entry', map.n, 1)\n"
      "T.eq('string entry', map.s, 'str')\n"
      "T.eq('Boolean entry', map.b, false)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Each failure is a Lua error with its fixed text; none leaves a lock behind, which the loader
// threads' parses at the end would hang on.
TEST(WrenLuaTest, ErrorsReachLuaWithTheirMessages) {
  GameFolder game;
  write_mods(game);
  RunResult run = run_main(game,
      "local cases = {\n"
      "  {'boolean argument', 'Failed to run Wren function mymod/api.f(_): Bad arg 1: invalid type boolean',\n"
      "   'mymod', 'api', nil, 'f', true},\n"
      "  {'table as second argument', 'Failed to run Wren function mymod/api.add(_,_): Bad arg 2: invalid type table',\n"
      "   'mymod', 'api', nil, 'add', 1, {}},\n"
      "  {'nil argument', 'Failed to run Wren function mymod/api.add(_,_): Bad arg 1: invalid type nil',\n"
      "   'mymod', 'api', nil, 'add', nil, 1},\n"
      "  {'underscore', 'Cannot call function _secret(): name starts with an underscore',\n"
      "   'mymod', 'api', nil, '_secret'},\n"
      "  {'underscore before the lookup', 'Cannot call function _x(_): name starts with an underscore',\n"
      "   'nomod', 'api', nil, '_x', 1},\n"
      "  {'unknown object', \"No such Wren IO object: 'mymod/nope'\", 'mymod', 'nope', nil, 'f'},\n"
      "  {'unknown mod', \"No such Wren IO object: 'third/api'\", 'third', 'api', nil, 'f'},\n"
      "  {'options a number', 'wren_io.invoke: Bad argument #3 - should be an options table or nil',\n"
      "   'mymod', 'api', 5, 'f'},\n"
      "  {'options a string', 'wren_io.invoke: Bad argument #3 - should be an options table or nil',\n"
      "   'mymod', 'api', 'opts', 'f'},\n"
      "  {'runtime error', 'Failed to run Wren function mymod/api.boom(): Wren error occurred during invocation',\n"
      "   'mymod', 'api', nil, 'boom'},\n"
      "  {'no such method', 'Failed to run Wren function mymod/api.add(_,_,_): Wren error occurred during invocation',\n"
      "   'mymod', 'api', nil, 'add', 1, 2, 3},\n"
      "  {'seventeen arguments', 'Failed to run Wren function mymod/api.f(_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_): '\n"
      "   .. 'Too many arguments (17), at most 16',\n"
      "   'mymod', 'api', nil, 'f', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},\n"
      "  {'subscript-like name', 'Cannot call function [_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_](): name starts with a bracket',\n"
      "   'mymod', 'api', nil, '[_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_,_]'},\n"
      "}\n"
      "for _, case in ipairs(cases) do\n"
      "  T.eq(case[1], error_of(invoke, unpack(case, 3, table.maxn(case))), case[2])\n"
      "end\n"
      "T.eq('trailing nil argument', error_of(invoke, 'mymod', 'api', nil, 'f', nil),\n"
      "     'Failed to run Wren function mymod/api.f(_): Bad arg 1: invalid type nil')\n"
      "T.match('mod not a string', error_of(invoke, nil, 'api', nil, 'f'), 'bad argument #1')\n"
      "T.match('object not a string', error_of(invoke, 'mymod', {}, nil, 'f'), 'bad argument #2')\n"
      "T.match('method missing', error_of(invoke, 'mymod', 'api'), 'bad argument #4')\n"
      "T.eq('works after the errors', invoke('mymod', 'api', nil, 'f'), 'no arguments')\n"
      "T.eq('loader threads still get the VM', Engine.parse_xml_threads(3, 4, 'x/y', 'xml', '<a/>'), 12)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> logs = messages_of(run.out, "Log");
  const auto boom = std::find(logs.begin(), logs.end(), "[WREN ERR] <unknown>:-1 ] boom from Wren");
  ASSERT_NE(boom, logs.end()) << run.out;
  ASSERT_NE(boom + 1, logs.end()) << run.out;
  EXPECT_EQ(boom[1], "[WREN ERR] raised by mod 'mymod' (module mymod/main)") << run.out;
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[WREN ERR] <unknown>:-1 ] Api does not implement 'add(_,_,_)'."),
            logs.end())
      << run.out;
}

TEST(WrenLuaTest, RegistrationFailuresAbortTheWrenFiber) {
  GameFolder game;
  write_mods(game);
  // The failures happened while mymod/main loaded, and errors() hands back the two texts that
  // try() returned then. A list of strings converts to a Lua table, so they can be read by index.
  // The last check calls f() to show that the refused duplicate with the value 1 didn't replace
  // the first object.
  RunResult run = run_main(game,
      "local errors = invoke('mymod', 'api', nil, 'errors')\n"
      "T.eq('duplicate name', errors[1],\n"
      "     \"Failed to register Wren/Lua interface object - name 'mymod/api' already taken\")\n"
      "T.eq('name not a string', errors[2],\n"
      "     'Failed to register Wren/Lua interface object - name is non-string type 1')\n"
      "T.eq('first registration kept', invoke('mymod', 'api', nil, 'f'), 'no arguments')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The caller is the innermost Wren function, here a closure of the base mod run by core code
// (List.each) through Fn.call.
TEST(WrenLuaTest, PublishingThroughCoreCodeKeepsTheCallersMod) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  // The list has exactly one element because a second round would publish the same name again and
  // abort the base mod's top level. List.each and Fn.call both put core code on the stack around
  // the closures, and the object must still be filed under base.
  game.write("mods/base/wren/base.wren",
             "import \"base/native/LuaInterface_001\" for LuaInterface\n"
             "class Probe {\n"
             "  construct new() {}\n"
             "  who() { \"base\" }\n"
             "}\n"
             "var publish = Fn.new { LuaInterface.register_object(\"probe\", Probe.new()) }\n"
             "[1].each {|x| publish.call() }\n");
  // The lookup under 'base' succeeds only if the key was built from the closure's module and not
  // from the core code that ran it.
  RunResult run = run_main(game,
      "T.eq('through core code', invoke('base', 'probe', nil, 'who'), 'base')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Without the base mod's Wren entry file there is no VM, and nothing can have been published.
TEST(WrenLuaTest, NoVmMeansRuntimeUnavailable) {
  GameFolder game;
  // Only the Lua entry file is written, and base.wren is left out.
  game.write("mods/base/base.lua", "");
  // Calls twice because the first one tries to start the VM and the second meets the failed state.
  // Both must give the same error, whatever the number of arguments.
  RunResult run = run_main(game,
      "local unavailable = 'Wren runtime unavailable - check for Wren-related errors in the log'\n"
      "T.eq('first call', error_of(invoke, 'mymod', 'api', nil, 'f'), unavailable)\n"
      "T.eq('second call', error_of(invoke, 'mymod', 'api', nil, 'f', 1), unavailable)\n");
  // A missing entry file leaves the game running, so the script still reaches its quit with status
  // 0. An abort in a base.wren that does exist ends the run instead.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // Compares the whole list of warnings, so it also proves that the second call doesn't log the
  // warning again.
  EXPECT_EQ(messages_of(run.out, "WARNING"),
            std::vector<std::string>{
                "Wren base file not found, Wren VM disabled - the basemod may be corrupted"})
      << run.out;
}
