// End to end: mox.parsexml, mox.structid and the text-only loaders of mox.vm in a Lua state of
// the stand-in host.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::luajit_mode;
using moxtest::run_host;
using moxtest::run_script;

namespace {

RunResult run_main(const std::string& lua, const GameFolder& game = GameFolder()) {
  return run_script(game, lua);
}

// mox.structid reads the host VM's value slots, which only a VM with 32-bit object references
// (non-GC64) lays out as it expects.
class StructIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string mode = luajit_mode();
    // Comes before the skip so that a missing or unknown mode fails loudly. Without it such a mode
    // would count as nogc64 and the tests would run on a layout nobody had confirmed.
    ASSERT_TRUE(mode == "nogc64" || mode == "gc64") << "luajit_mode.txt holds '" << mode << "'";
    if (mode == "gc64") GTEST_SKIP() << "the host VM was built with 64-bit value slots (gc64)";
  }
};

}  // namespace

// An element becomes a table with name, params and its child elements from index 1. Text and
// comments take up no index: in the first document c is doc[2] although text and a note stand
// before it. Attribute values stay strings, so x is '1'. nested[1][2].params.n goes from r to p to
// the second q and gives '2'.
TEST(ParseXmlTest, ElementsBecomeNestedTablesWithoutTextOrComments) {
  RunResult run = run_main(
      "local doc = mox.parsexml('<?xml version=\"1.0\"?>\\n<a x=\"1\" y=\"two\">"
      "<b/>text<!-- note --><c>only text</c></a>')\n"
      "T.eq('root', doc.name, 'a')\n"
      "T.eq('x', doc.params.x, '1')\n"
      "T.eq('y', doc.params.y, 'two')\n"
      "T.eq('two children', #doc, 2)\n"
      "T.eq('no third', doc[3], nil)\n"
      "T.eq('b first', doc[1].name, 'b')\n"
      "T.eq('c second', doc[2].name, 'c')\n"
      "T.eq('text-only element has no children', #doc[2], 0)\n"
      "T.eq('and empty params', next(doc[2].params), nil)\n"
      "local nested = mox.parsexml('<r><p k=\"v\"><q/><q n=\"2\"/></p><s/></r>')\n"
      "T.eq('no declaration', nested.name, 'r')\n"
      "T.eq('grandchild', nested[1][2].params.n, '2')\n"
      "T.eq('grandchildren count', #nested[1], 2)\n"
      "T.eq('sibling after a subtree', nested[2].name, 's')\n"
      "local commented = mox.parsexml('<?xml version=\"1.0\"?><!-- licence --><root/>')\n"
      "T.eq('comment before the root', commented and commented.name, 'root')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Text that yields no root element returns false without an error, whether it is empty, malformed
// or holds only a declaration and a comment. An argument that is not a string raises an error
// instead.
TEST(ParseXmlTest, NoElementGivesFalse) {
  RunResult run = run_main(
      "for _, text in ipairs({'<?xml version=\"1.0\"?>', '<a><b></a>', 'junk', '',\n"
      "                       '<?xml version=\"1.0\"?><!-- only a comment -->'}) do\n"
      "  T.eq('false for ' .. text, mox.parsexml(text), false)\n"
      "end\n"
      "T.eq('not a string', (mox.pcall(mox.parsexml, {})), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The innermost element has no child, so doc[1] ends the loop with levels at 5000. The second
// document shows the other side: at 20000 levels the parser must give up with a Lua error that a
// protected call can catch. A change to the limit has to keep it between these two depths.
TEST(ParseXmlTest, DeepDocumentsNeedNoDeepCStack) {
  RunResult run = run_main(
      "local depth = 5000\n"
      "local doc = mox.parsexml(string.rep('<a>', depth) .. string.rep('</a>', depth))\n"
      "local levels = 0\n"
      "while doc do levels = levels + 1 doc = doc[1] end\n"
      "T.eq('every level', levels, depth)\n"
      "local ok, err = mox.pcall(mox.parsexml, string.rep('<a>', 20000) .. string.rep('</a>', 20000))\n"
      "T.eq('deeper than the Lua stack fails', ok, false)\n"
      "T.match('with a message', err, 'nested too deeply')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// cut repeats in Lua what structid is expected to do: take the address from tostring and keep
// eight characters, the 0x included. For 0x41c3a2b8 that leaves 0x41c3a2, so objects close
// together in memory can share an id. tostring of a string shows no address, so for 'text' only
// the type of the result is checked.
TEST_F(StructIdTest, IdentifiesReferenceValuesByTheirCutAddress) {
  RunResult run = run_main(
      "local function cut(value) return tostring(value):match('0x%x+'):sub(1, 8) end\n"
      "local t = {}\n"
      "T.eq('same table twice', mox.structid(t), mox.structid(t))\n"
      "T.eq('table address', mox.structid(t), cut(t))\n"
      "T.check('eight characters at most', #mox.structid(t) <= 8)\n"
      "local f = function() end\n"
      "T.eq('function address', mox.structid(f), cut(f))\n"
      "local u = newproxy()\n"
      "T.eq('userdata address', mox.structid(u), cut(u))\n"
      "local co = coroutine.create(f)\n"
      "T.eq('coroutine address', mox.structid(co), cut(co))\n"
      "T.eq('a string is a reference too', type(mox.structid('text')), 'string')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Too many arguments and none at all give the same signature message, while a single number gets
// the other one. The numbers cover zero, a fraction, a negative and one beyond 32 bits. Messages
// are compared whole, so a position put in front of them would fail the test.
TEST_F(StructIdTest, ArgumentErrors) {
  RunResult run = run_main(
      "local ok, err = mox.pcall(mox.structid, {}, {})\n"
      "T.eq('two arguments', err, 'Signature: structid(struct)')\n"
      "T.eq('no argument', select(2, mox.pcall(mox.structid)), 'Signature: structid(struct)')\n"
      "for _, n in ipairs({0, 1.5, -7, 2^40}) do\n"
      "  T.eq('number ' .. n, select(2, mox.pcall(mox.structid, n)),\n"
      "       'Illegal argument - should be tvgcv (table) or userdata')\n"
      "end\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(VmTest, LoadCompilesTextOnly) {
  RunResult run = run_main(
      "local f = mox.vm.load('return 1 + 1')\n"
      "T.eq('compiled', f and f(), 2)\n"
      "T.eq('arguments reach the chunk', mox.vm.load('return ...')(7), 7)\n"
      "local g, msg = mox.vm.load('x = = 1')\n"
      "T.eq('syntax error gives nil', g, nil)\n"
      "T.match('named by its source text', msg, '^%[string \"x = = 1\"%]:1:')\n"
      "local _, named = mox.vm.load('x = = 1', '=mychunk')\n"
      "T.match('given chunk name', named, '^mychunk:1:')\n"
      "local _, unnamed = mox.vm.load('x = = 1', nil)\n"
      "T.match('nil name is no name', unnamed, '^%[string \"x = = 1\"%]')\n"
      "local b, bmsg = mox.vm.load(string.dump(function() return 1 end))\n"
      "T.eq('binary chunk refused', b, nil)\n"
      "T.eq('with a message', type(bmsg), 'string')\n"
      "local dumped = string.dump(function() return 5 end)\n"
      "T.eq('the same chunk loads as binary elsewhere', loadstring(dumped)(), 5)\n"
      "for _, bad in ipairs({{}, print, true}) do\n"
      "  T.eq('non-text ' .. type(bad), select(2, mox.pcall(mox.vm.load, bad)),\n"
      "       'passing functions to mox.vm.load is not yet supported')\n"
      "end\n"
      "T.eq('missing source', select(2, mox.pcall(mox.vm.load)),\n"
      "     'passing functions to mox.vm.load is not yet supported')\n"
      "T.match('bad chunk name', select(2, mox.pcall(mox.vm.load, 'x', {})), 'bad argument #2')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The two loaders report the same failures differently: loadfile returns nil and a message, dofile
// raises an error. For a missing, a binary or a broken file the caller of dofile therefore needs a
// protected call.
TEST(VmTest, LoadfileAndDofileReadFilesInTextMode) {
  GameFolder game;
  game.write("scripts/two.lua", "return 1, 2\n");
  game.write("scripts/broken.lua", "return = 1\n");
  // The binary file is written by the script itself, because bytecode has to come from the VM that
  // is to judge it. The scripts folder is already there from the two files above.
  RunResult run = run_main(
      "local f = mox.vm.loadfile('scripts/two.lua')\n"
      "T.eq('loadfile', select('#', f()), 2)\n"
      "local none, msg = mox.vm.loadfile('scripts/missing.lua')\n"
      "T.eq('missing gives nil', none, nil)\n"
      "T.match('and the message', msg, 'scripts/missing.lua')\n"
      "local out = io.open('scripts/binary.luac', 'wb')\n"
      "out:write(string.dump(function() return 3 end))\n"
      "out:close()\n"
      "T.eq('binary file refused', mox.vm.loadfile('scripts/binary.luac'), nil)\n"
      "T.eq('binary dofile raises', (mox.pcall(mox.vm.dofile, 'scripts/binary.luac')), false)\n"
      "local a, b = mox.vm.dofile('scripts/two.lua')\n"
      "T.eq('dofile results', tostring(a) .. ',' .. tostring(b), '1,2')\n"
      "local ok, err = mox.pcall(mox.vm.dofile, 'scripts/broken.lua')\n"
      "T.eq('syntax error raises', ok, false)\n"
      "T.match('with the message', err, 'scripts/broken.lua:1:')\n"
      "T.eq('missing raises', (mox.pcall(mox.vm.dofile, 'scripts/missing.lua')), false)\n"
      "T.match('loadfile needs a name', select(2, mox.pcall(mox.vm.loadfile)), 'bad argument #1')\n",
      game);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The chunk runs through the loader's lua_call: its errors go to the crash handler, or, with
// forced protected calls, are logged, and the caller's own protected call never sees them.
TEST(VmTest, DofileRunsTheChunkUnderTheLuaCallDetour) {
  {
    GameFolder game;
    game.write("scripts/fails.lua", "error('chunk failed')\n");
    // With forced calls on, the failing chunk leaves no results and the script carries on to its
    // end, so the usual status and Lua checks apply.
    RunResult run = run_main(
        "mox.forcepcalls(true)\n"
        "T.eq('nothing returned', select('#', mox.vm.dofile('scripts/fails.lua')), 0)\n", game);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_LUA_CHECKS(run);
    auto errors = messages_of(run.out, "FATAL ERROR");
    // Exactly one entry: the error must not be reported a second time on its way out. The size is
    // asserted because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_NE(errors[0].find("chunk failed"), std::string::npos) << errors[0];
  }
  {
    GameFolder game;
    game.write("scripts/fails.lua", "error('chunk failed')\n");
    // The same file without forced calls. mox.pcall stands around the loader, yet the game ends
    // with status 1 before print is reached, so there are no Lua checks to look at in this run.
    RunResult run = run_main("mox.pcall(mox.vm.dofile, 'scripts/fails.lua')\nprint('went on')\n",
                             game);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("went on"), std::string::npos);
    // The crash report is written into the game folder, which is why the folder has to outlive the
    // run.
    EXPECT_NE(game.read("mods/logs/crash.txt")
                  .find("Lua runtime error: scripts/fails.lua:1: chunk failed"),
              std::string::npos);
  }
}
