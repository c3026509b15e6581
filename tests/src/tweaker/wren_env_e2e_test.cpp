// End to end: Environment (the mod folder of code on the call stack) and Utils.normalise_hash
// in the stand-in game, driven from Lua through an object the base mod publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunResult;

namespace {

// Probe methods return a result, or the message of an abort caught in a fiber of their own.
const char* kBaseWren = R"wren(
import "base/native/Environment_001" for Environment
import "base/native/Utils_001" for Utils
import "base/native/LuaInterface_001" for LuaInterface
import "__raw_force_load/moda/a" for A
import "__raw_force_load/foo" for Foo

class Probe {
  construct new() {}
  top() { __top }
  static top=(value) { __top = value }
  here() { Environment.mod_directory }
  at(depth) { Environment.mod_directory_at_depth(depth) }
  in_fiber(depth) { Fiber.new { Environment.mod_directory_at_depth(depth) }.try() }
  null_depth() { Fiber.new { Environment.mod_directory_at_depth(null) }.try() }
  through_mods() { A.through_b() }
  through_each(depth) { Fiber.new { A.through_each(depth) }.try() }
  nested() { A.nested() }
  foo() { Foo.dir() }
  hash(data) { Fiber.new { Utils.normalise_hash(data) }.try() }
  hash_null() { Fiber.new { Utils.normalise_hash(null) }.try() }
}
Probe.top = Environment.mod_directory
LuaInterface.register_object("probe", Probe.new())
)wren";

const char* kModA = R"wren(
import "__raw_force_load/modb/b" for B
import "./sub/c" for C
class A {
  static through_b() { B.caller_dir() }
  static through_each(depth) {
    var result = null
    [0].each {|x| result = B.at(depth) }
    return result
  }
  static nested() { C.dir }
}
)wren";

// Lives one folder below the mod's Wren root, as module moda/sub/c, yet mod_directory must still
// give mods/moda: only the first part of the module name counts. dir is a getter, so A reads it as
// C.dir without parentheses.
const char* kModASub = R"wren(
import "base/native/Environment_001" for Environment
class C {
  static dir { Environment.mod_directory }
}
)wren";

// The depth counts from the function that asks: depth 0 in at() is B.at itself and gives
// mods/modb, while caller_dir() skips its own frame with depth 1.
const char* kModB = R"wren(
import "base/native/Environment_001" for Environment
class B {
  static caller_dir() { Environment.mod_directory_at_depth(1) }
  static at(depth) { Environment.mod_directory_at_depth(depth) }
}
)wren";

// The module name is plain "foo", so there is no slash to split a mod name from, although the file
// lies in mods/foo. The abort is caught in a fiber here, which makes its message the return value
// instead of failing the whole invoke.
const char* kFoo = R"wren(
import "base/native/Environment_001" for Environment
class Foo {
  static dir() { Fiber.new { Environment.mod_directory }.try() }
}
)wren";

// Both helpers are locals, so they must stand in the same chunk as the test's Lua and ahead of it.
// error_of() drops the result of a call that succeeds and returns 'no error', so an expected
// message can't match by accident. probe() fills in the mod, the object name and the nil options.
const char* kPrelude =
    "local function error_of(f, ...)\n"
    "  local ok, message = mox.pcall(f, ...)\n"
    "  return ok and 'no error' or message\n"
    "end\n"
    "local function probe(method, ...)\n"
    "  return mox.wren_io.invoke('base', 'probe', nil, method, ...)\n"
    "end\n";

// base.wren imports moda/a and foo, and moda/a in turn imports modb/b and its own sub/c. All of
// them load while the base mod's top level runs, so leaving one out stops the VM from starting,
// not just one check.
void write_mods(GameFolder& game) {
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", kBaseWren);
  game.write("mods/moda/wren/a.wren", kModA);
  game.write("mods/moda/wren/sub/c.wren", kModASub);
  game.write("mods/modb/wren/b.wren", kModB);
  game.write("mods/foo/wren/foo.wren", kFoo);
}

RunResult run_main(GameFolder& game, const std::string& lua) {
  // The tests set up their own base mod, or none.
  moxtest::ScriptOptions options;
  options.base = moxtest::BaseLua::Untouched;
  return moxtest::run_script(game, std::string(kPrelude) + lua, options);
}

// Builds the expected text in the test process, apart from the Wren code under test. Zero padding
// keeps 16 digits for small hashes: a value of 0xdeadbeef would give @00000000deadbeef.
std::string hash_literal(const std::string& text) {
  // One "@", 16 hex digits and the closing zero byte make 18.
  char literal[18];
  std::snprintf(literal, sizeof literal, "@%016" PRIx64, moxtest::assets::idstring(text));
  return literal;
}

// Compares whole messages, so extra text before or after the expected one counts as missing.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(WrenEnvironmentTest, ModDirectoryOfTheCallingCode) {
  GameFolder game;
  write_mods(game);
  // The expected frame ID is count - 1 - depth. in_fiber() runs its closure in a new fiber with
  // one frame, so depth 0 gives ID 0, depth 1 gives -1 and depth -1 gives 1, both out of range.
  // The text for 1e300 shows the depth limited to 1000000000 before the subtraction, and NaN gives
  // the same ID as -1. null_depth() exists because invoke refuses a Lua nil as an argument.
  RunResult run = run_main(game,
      "T.eq('base top level', probe('top'), 'mods/base')\n"
      "T.eq('base method', probe('here'), 'mods/base')\n"
      "T.eq('depth 0', probe('at', 0), 'mods/base')\n"
      "T.eq('depth truncated', probe('at', 0.9), 'mods/base')\n"
      "T.eq('mod A called mod B', probe('through_mods'), 'mods/moda')\n"
      "T.eq('nested module', probe('nested'), 'mods/moda')\n"
      "T.eq('module without a slash', probe('foo'), \"Non-mod-directory caller path 'foo'\")\n"
      "T.eq('depth 0 in a fiber', probe('in_fiber', 0), 'mods/base')\n"
      "T.eq('depth = frame count', probe('in_fiber', 1),\n"
      "     'Failed to find mod directory, bad frame ID -1 count 1')\n"
      "T.eq('depth -1', probe('in_fiber', -1), 'Failed to find mod directory, bad frame ID 1 count 1')\n"
      "T.eq('huge depth', probe('in_fiber', 1e300),\n"
      "     'Failed to find mod directory, bad frame ID -1000000000 count 1')\n"
      "T.eq('NaN depth', probe('in_fiber', 0/0), 'Failed to find mod directory, bad frame ID 1 count 1')\n"
      "T.eq('string depth', probe('in_fiber', '1'),\n"
      "     'Failed to find mod directory depth, invalid non-number type id=6')\n"
      "T.eq('null depth', probe('null_depth'),\n"
      "     'Failed to find mod directory depth, invalid non-number type id=5')\n"
      // Frames of that fiber, innermost first: B.at, the closure of A, List.each of the core,
      // A.through_each, the closure of the base mod.
      "local want = {'mods/modb', 'mods/moda', \"Non-mod-directory caller path '<core>'\",\n"
      "              'mods/moda', 'mods/base', 'Failed to find mod directory, bad frame ID -1 count 5'}\n"
      "for depth = 0, 5 do T.eq('through core code, depth ' .. depth, probe('through_each', depth), want[depth + 1]) end\n"
      // Called from Lua, the frame below the method is the VM's call stub, which has no module.
      "T.eq('call stub', error_of(probe, 'at', 1),\n"
      "     'Failed to run Wren function base/probe.at(_): Wren error occurred during invocation')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // Comes from the call stub case, the one abort here that no fiber catches. Lua gets only the
  // general invocation error, and the reason goes to the log. The same text at depth 2 of
  // through_each() is caught by try() and returned as a value.
  EXPECT_TRUE(contains(messages_of(run.out, "Log"),
                       "[WREN ERR] <unknown>:-1 ] Non-mod-directory caller path '<core>'"))
      << run.out;
}

// Code of "__root" is on the stack only while the base mod's top level runs; an abort there
// fails the VM's start.
TEST(WrenEnvironmentTest, RootIsNotAModDirectory) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren",
             "import \"base/native/Environment_001\" for Environment\n"
             "Environment.mod_directory_at_depth(1)\n");
  game.write_main("mox.wren_io.invoke('base', 'probe', nil, 'f')\n");
  RunResult run = moxtest::run_host(game);
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(contains(messages_of(run.out, "Log"),
                       "[WREN ERR] <unknown>:-1 ] Non-mod-directory caller path '__root'"))
      << run.out;
  EXPECT_TRUE(contains(messages_of(run.out, "FATAL ERROR"),
                       "Wren init failed: compile or runtime error! (in mod 'base')"))
      << run.out;
}

TEST(WrenUtilsTest, NormaliseHash) {
  GameFolder game;
  write_mods(game);
  // A leading "@" marks a literal, which must have 16 hex digits and comes back in lower case;
  // other text is hashed as a name. The reported length includes the "@", so 15 digits give 16.
  // Character positions start at 0 with the "@", which puts the last digit at 16. The prefix, sign
  // and blank cases are forms that strtoull would accept, so they catch a parser that leans on it
  // without checking each character.
  RunResult run = run_main(game,
      "local cases = {\n"
      "  {'upper case literal', '@0123456789ABCDEF', '@0123456789abcdef'},\n"
      "  {'lower case literal', '@00000000deadbeef', '@00000000deadbeef'},\n"
      "  {'largest value', '@FFFFFFFFFFFFFFFF', '@ffffffffffffffff'},\n"
      "  {'plain name', 'units/payload/crate', '" + hash_literal("units/payload/crate") + "'},\n"
      "  {'empty text', '', '" + hash_literal("") + "'},\n"
      "  {'hash sign is a name', '#0123456789abcdef', '" + hash_literal("#0123456789abcdef") + "'},\n"
      "  {'15 digits', '@0123456789abcde', 'Invalid hash path: bad length 16 for @0123456789abcde'},\n"
      "  {'17 digits', '@0123456789abcdef0', 'Invalid hash path: bad length 18 for @0123456789abcdef0'},\n"
      "  {'at sign alone', '@', 'Invalid hash path: bad length 1 for @'},\n"
      "  {'bad last digit', '@0123456789abcdeg',\n"
      "   \"Invalid hash path: bad hash at char 16 ('g'): @0123456789abcdeg\"},\n"
      "  {'bad first digit', '@x123456789abcdef',\n"
      "   \"Invalid hash path: bad hash at char 1 ('x'): @x123456789abcdef\"},\n"
      "  {'no 0x prefix', '@0x23456789abcdef',\n"
      "   \"Invalid hash path: bad hash at char 2 ('x'): @0x23456789abcdef\"},\n"
      "  {'no sign', '@-123456789abcdef',\n"
      "   \"Invalid hash path: bad hash at char 1 ('-'): @-123456789abcdef\"},\n"
      "  {'no blank', '@ 123456789abcdef',\n"
      "   \"Invalid hash path: bad hash at char 1 (' '): @ 123456789abcdef\"},\n"
      "  {'number', 5, 'Invalid hash path: path is non-string type 1'},\n"
      "}\n"
      "for _, case in ipairs(cases) do T.eq(case[1], probe('hash', case[2]), case[3]) end\n"
      "T.eq('null', probe('hash_null'), 'Invalid hash path: path is non-string type 5')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The same hash as IO.idstring_hash of the name.
TEST(WrenUtilsTest, PlainNameMatchesIdstringHash) {
  GameFolder game;
  game.write("mods/base/base.lua", "");
  // The comparison is made in Wren, so Lua receives a single Boolean. IO.idstring_hash returns the
  // digits without the "@", which is added here before comparing.
  game.write("mods/base/wren/base.wren", R"wren(
import "base/native" for IO
import "base/native/Utils_001" for Utils
import "base/native/LuaInterface_001" for LuaInterface
class Probe {
  construct new() {}
  same(name) { Utils.normalise_hash(name) == "@" + IO.idstring_hash(name) }
}
LuaInterface.register_object("probe", Probe.new())
)wren");
  // The empty name and a name of 200 characters (50 times 'long') cover both ends of the length
  // range.
  RunResult run = run_main(game,
      "for _, name in ipairs({'a', 'units/x/y', '', string.rep('long', 50)}) do\n"
      "  T.eq('same as IO.idstring_hash: ' .. name, probe('same', name), true)\n"
      "end\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}
