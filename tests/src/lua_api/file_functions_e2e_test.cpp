// End to end: the file table and SystemFS in a Lua state of the stand-in host, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "game_folder.h"

using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;
using moxtest::messages_of;
using moxtest::run_host;

namespace fs = std::filesystem;

namespace {


// Lua helper: the entries of an array table, sorted and joined with ",".
const char* kJoinSorted =
    "local function joined(t)\n"
    "  local copy = {}\n"
    "  for i, v in ipairs(t) do copy[i] = v end\n"
    "  table.sort(copy)\n"
    "  return table.concat(copy, ',')\n"
    "end\n";

}  // namespace

TEST(FileFunctionsTest, ListingsSeparateDirectoriesFromFilesAndFollowLinks) {
  GameFolder game;
  fs::create_directories(game.at("work/list/a"));
  fs::create_directories(game.at("work/list/b"));
  fs::create_directories(game.at("work/elsewhere"));
  game.write("work/list/f.txt", "x");
  fs::create_directory_symlink("../elsewhere", game.at("work/list/dirlink"));
  fs::create_symlink("missing", game.at("work/list/dangling"));
  ASSERT_EQ(mkfifo(game.at("work/list/pipe").c_str(), 0600), 0);
  RunResult run = run_script(game, std::string(kJoinSorted) +
      "T.eq('directories', joined(file.GetDirectories('work/list')), 'a,b,dirlink')\n"
      "T.eq('files', joined(file.GetFiles('work/list')), 'dangling,f.txt,pipe')\n"
      "local none = file.GetDirectories('work/nothing')\n"
      "T.eq('missing directory gives a table', type(none), 'table')\n"
      "T.eq('and it is empty', next(none), nil)\n"
      "T.eq('array from 1', #file.GetDirectories('work/list'), 3)\n"
      "T.eq('dir exists', file.DirectoryExists('work/list/a'), true)\n"
      "T.eq('link to dir exists', file.DirectoryExists('work/list/dirlink'), true)\n"
      "T.eq('file is no dir', file.DirectoryExists('work/list/f.txt'), false)\n"
      "T.eq('file exists', file.FileExists('work/list/f.txt'), true)\n"
      "T.eq('pipe is a file', file.FileExists('work/list/pipe'), true)\n"
      "T.eq('device is a file', file.FileExists('/dev/null'), true)\n"
      "T.eq('dir is no file', file.FileExists('work/list/a'), false)\n"
      "T.eq('dangling is no file', file.FileExists('work/list/dangling'), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(FileFunctionsTest, CreateMoveAndRemoveDirectories) {
  GameFolder game;
  game.write("work/full/inner/x.txt", "x");
  RunResult run = run_script(game,
      "T.eq('two levels at once fail', file.CreateDirectory('work/new/deeper'), false)\n"
      "T.eq('first level not made', file.DirectoryExists('work/new'), false)\n"
      "T.eq('one level', file.CreateDirectory('work/new'), true)\n"
      "T.eq('second level', file.CreateDirectory('work/new/deeper'), true)\n"
      "T.eq('existing fails', file.CreateDirectory('work/new'), false)\n"
      "T.eq('move', file.MoveDirectory('work/new', 'work/moved'), true)\n"
      "T.eq('moved there', file.DirectoryExists('work/moved/deeper'), true)\n"
      "T.eq('move of missing', file.MoveDirectory('work/new', 'work/other'), false)\n"
      "T.eq('remove non-empty fails', file.RemoveDirectory('work/full'), false)\n"
      "T.eq('nothing removed', file.FileExists('work/full/inner/x.txt'), true)\n"
      "T.eq('remove empty', file.RemoveDirectory('work/moved/deeper'), true)\n"
      "T.eq('gone', file.DirectoryExists('work/moved/deeper'), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(FileFunctionsTest, PathArgumentsMustBeStrings) {
  GameFolder game;
  RunResult run = run_script(game,
      "for _, name in ipairs({'GetDirectories', 'GetFiles', 'RemoveDirectory',\n"
      "                       'DirectoryExists', 'FileExists', 'CreateDirectory'}) do\n"
      "  local ok, err = mox.pcall(loadstring('file.' .. name .. '()'))\n"
      "  T.eq(name .. ' without path fails', ok, false)\n"
      "  T.match(name .. ' message', err,\n"
      "          \"bad argument #1 to '\" .. name .. \"' %(string expected, got no value%)\")\n"
      "  local ok2, err2 = mox.pcall(file[name], {})\n"
      "  T.match(name .. ' with a table', err2, 'string expected, got table')\n"
      "end\n"
      "local ok, err = mox.pcall(function() file.MoveDirectory('a', nil) end)\n"
      "T.match('second path', err,\n"
      "        \"bad argument #2 to 'MoveDirectory' %(string expected, got nil%)\")\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Only regular files are read: a pipe without a writer or a device is refused at once, as it
// might never answer or never end.
TEST(FileFunctionsTest, ReadFileGivesARegularFileWholeAndTheReasonOtherwise) {
  GameFolder game;
  game.write("data/bytes.bin", std::string("a\0b\r\n", 5));
  game.write("data/empty.txt", "");
  ASSERT_EQ(mkfifo(game.at("data/pipe").c_str(), 0600), 0);
  RunResult run = run_script(game, R"lua(
T.eq('bytes kept', file.ReadFile('data/bytes.bin'), 'a\0b\r\n')
T.eq('empty file', file.ReadFile('data/empty.txt'), '')
local cases = {
  {'data/missing', 'No such file or directory'},
  {'data', 'Is a directory'},
  {'data/pipe', 'not a regular file'},
  {'/dev/zero', 'not a regular file'},
}
for _, c in ipairs(cases) do
  local n = select('#', file.ReadFile(c[1]))
  local bytes, reason = file.ReadFile(c[1])
  T.eq(c[1] .. ' gives nil', bytes, nil)
  T.eq(c[1] .. ' reason', reason, c[2])
  T.eq(c[1] .. ': two results', n, 2)
end
local ok, err = mox.pcall(file.ReadFile, 3)
T.eq('a number is refused', ok, false)
T.match('argument error', err, "bad argument #1 to '.-' %(string expected, got number%)")
-- The optional size limit: a file of exactly the limit is read, one byte more is refused.
T.eq('at the limit', file.ReadFile('data/bytes.bin', 5), 'a\0b\r\n')
T.eq('nil is no limit', file.ReadFile('data/bytes.bin', nil), 'a\0b\r\n')
T.eq('huge limit', file.ReadFile('data/bytes.bin', 1e300), 'a\0b\r\n')
T.eq('empty within 0', file.ReadFile('data/empty.txt', 0), '')
local none, why = file.ReadFile('data/bytes.bin', 4)
T.eq('over the limit gives nil', none, nil)
T.eq('over the limit reason', why, 'File too large')
T.eq('the kind is checked first', select(2, file.ReadFile('/dev/zero', 4)), 'not a regular file')
for _, bad in ipairs({-1, 0/0, 'many'}) do
  local fine, problem = mox.pcall(file.ReadFile, 'data/bytes.bin', bad)
  T.eq('limit ' .. tostring(bad) .. ' refused', fine, false)
  T.match('limit ' .. tostring(bad) .. ' error', problem, "bad argument #2 to '.-'")
end
)lua");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Loading a script a mod names never blocks on a pipe or a device: each loader fails as for a
// file it cannot open, and a missing file keeps Lua's own words.
TEST(FileFunctionsTest, ScriptLoadersRefuseWhatIsNoRegularFile) {
  GameFolder game;
  ASSERT_EQ(mkfifo(game.at("scripts.pipe").c_str(), 0600), 0);
  RunResult run = run_script(game, R"lua(
for _, path in ipairs({'scripts.pipe', '/dev/zero'}) do
  local none, message = mox.vm.loadfile(path)
  T.eq(path .. ': loadfile gives nil', none, nil)
  T.eq(path .. ': loadfile reason', message, 'cannot open ' .. path .. ': not a regular file')
  local ok, err = mox.pcall(mox.vm.dofile, path)
  T.eq(path .. ': vm.dofile fails', ok, false)
  T.eq(path .. ': vm.dofile reason', err, 'cannot open ' .. path .. ': not a regular file')
  T.eq(path .. ': dofile returns', select('#', dofile(path)), 0)
end
local _, missing = mox.vm.loadfile('scripts/missing.lua')
T.match('a missing file keeps Lua\'s words', missing, '^cannot open scripts/missing.lua')
)lua");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  const std::vector<std::string> errors = messages_of(run.out, "FATAL ERROR");
  // dofile logs its failure at the error level, as for a file it cannot read.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "cannot open scripts.pipe: not a regular file"),
            errors.end())
      << run.out;
}

// Prints "api<TAB>name" for every C function a Lua state reaches from its globals, tables and
// userdata (through their metatables' __index) followed, LuaJIT's own functions left out.
const char* kListApi = R"(
local seen, names = {}, {}
local function walk(value, prefix, depth)
  if depth > 4 or seen[value] then return end
  seen[value] = true
  local function visit(key, field)
    if type(key) ~= 'string' then return end
    local name = prefix == '' and key or prefix .. '.' .. key
    if type(field) == 'function' then
      if not tostring(field):find('^function: builtin#') and
         debug.getinfo(field, 'S').what == 'C' then
        names[#names + 1] = name
      end
    elseif (type(field) == 'table' or type(field) == 'userdata') and key ~= 'package' then
      walk(field, name, depth + 1)
    end
  end
  if type(value) == 'table' then
    for key, field in pairs(value) do visit(key, field) end
  end
  local meta = getmetatable(value)
  if type(meta) == 'table' and type(meta.__index) == 'table' then
    walk(meta.__index, prefix, depth + 1)
  end
end
walk(_G, '', 0)
for _, name in ipairs(names) do print('api\t' .. name) end
)";

// The names after `tag` + TAB on the lines of `out`.
std::set<std::string> tagged(const std::string& out, const std::string& tag) {
  std::set<std::string> names;
  for (const std::string& line : moxtest::lines_of(out))
    if (line.rfind(tag + "\t", 0) == 0) names.insert(line.substr(tag.size() + 1));
  return names;
}

// The functions of the loader's Lua API that take neither a path nor a URL.
const std::set<std::string> kTakesNoPath = {
    "DB.remove_entry", "log", "pcall", "mox.asset_db.has_file", "mox.asset_db.read_file",
    "mox.forcepcalls", "mox.log_error", "mox.log_warning", "mox.ignoretweak", "mox.ispcallforced", "mox.mox_info", "mox.parsexml",
    "mox.pcall", "mox.xpcall", "mox.scriptdata.identify", "mox.scriptdata.recode",
    "mox.structid", "mox.vm.load", "mox.wren_io.invoke", "mox.xaudio.getworldscale",
    "mox.xaudio.issetup", "mox.xaudio.listener.getgain", "mox.xaudio.listener.setgain",
    "mox.xaudio.listener.setorientation", "mox.xaudio.listener.setposition",
    "mox.xaudio.listener.setvelocity", "mox.xaudio.newsource", "mox.xaudio.reset",
    "mox.xaudio.setup", "mox.xaudio.setworldscale"};

// The C library would end each of these paths or URLs at the zero byte and act on another
// one. Every function the loader adds to a Lua state must either have a case here or be known
// to take no path: a new one with neither fails.
TEST(FileFunctionsTest, AZeroByteInAnyPathArgumentIsAnArgumentError) {
  GameFolder game;
  game.write("f", "a file");
  game.write("data/keep.txt", "kept");
  fs::create_directories(game.at("d"));
  game.write("mods/base/base.lua", "");
  game.write_main(std::string(kListApi) + "Engine.quit(0)\n");
  RunOptions bare;
  bare.preload = false;
  const std::set<std::string> host_api = tagged(run_host(game, bare).out, "api");
  ASSERT_FALSE(host_api.empty());
  game.write_main(std::string(kListApi) + R"(
local held = setmetatable({}, {__mode = 'k'})
local function cb() local f = function() end held[f] = true return f end
local function arg(n) return 'bad argument #' .. n .. ' .*zero byte' end
local I = Idstring
local escape = 'data/keep.txt\0/../../../etc/passwd'
local cases = {
  {'file.GetDirectories', arg(1), file.GetDirectories, 'd\0x'},
  {'file.GetFiles', arg(1), file.GetFiles, 'd\0x'},
  {'file.RemoveDirectory', arg(1), file.RemoveDirectory, 'd\0x'},
  {'file.DirectoryExists', arg(1), file.DirectoryExists, 'd\0x'},
  {'file.FileExists', arg(1), file.FileExists, 'f\0x'},
  {'file.ReadFile', arg(1), file.ReadFile, 'f\0x'},
  {'file.CreateDirectory', arg(1), file.CreateDirectory, 'newdir\0evil'},
  {'file.MoveDirectory', arg(1), file.MoveDirectory, 'd\0x', 'moved'},
  {'file.MoveDirectory', arg(2), file.MoveDirectory, 'd', 'moved\0x'},
  {'file.FileHash', arg(1), file.FileHash, 'f\0x'},
  {'file.FileHash', arg(1), file.FileHash, 'f\0x', cb()},
  {'file.DirectoryHash', arg(1), file.DirectoryHash, 'd\0x'},
  {'file.DirectoryHash', arg(1), file.DirectoryHash, 'd\0x', cb()},
  {'unzip', arg(1), unzip, 'a.zip\0x', 'out'},
  {'unzip', arg(2), unzip, 'a.zip', 'out\0x'},
  {'mox.async_io.read', arg(1), mox.async_io.read, 'f\0x', cb()},
  {'mox.async_io.write', arg(1), mox.async_io.write, 'written\0x', 'data', cb()},
  {'mox.load_native', arg(1), mox.load_native, 'plugin.so\0x'},
  {'dofile', arg(1), dofile, 'f\0x'},
  {'mox.vm.loadfile', arg(1), mox.vm.loadfile, 'f\0x'},
  {'mox.vm.dofile', arg(1), mox.vm.dofile, 'f\0x'},
  {'SystemFS.exists', arg(2), SystemFS.exists, SystemFS, 'd\0x'},
  {'SystemFS.delete_file', arg(2), SystemFS.delete_file, SystemFS, 'd\0x'},
  {'DB.create_entry', arg(4), DB.create_entry, DB, I('unit'), I('units/escape'), escape},
  {'mox.db_create_entry', arg(4), mox.db_create_entry, DB, I('unit'), I('units/escape'), escape},
  {'mox.xaudio.loadbuffer', arg(1), function(...)
    T.eq('audio set up', mox.xaudio.setup(), true)
    return mox.xaudio.loadbuffer(...)
  end, 'sound.ogg\0x'},
  {'dohttpreq', '^dohttpreq: the URL holds a zero byte$', dohttpreq, 'http://127.0.0.1:1/\0x', cb()},
}
for i, c in ipairs(cases) do
  local ok, err = mox.pcall(c[3], unpack(c, 4))
  T.eq(c[1] .. ' (case ' .. i .. ') fails', ok, false)
  T.match(c[1] .. ' (case ' .. i .. ') message', err, c[2])
  print('covered\t' .. c[1])
end
T.eq('nothing registered under the cut path', DB:has('unit', 'units/escape'), false)
cases = nil
collectgarbage() collectgarbage()
T.eq('no callback referenced', next(held), nil)
T.finish()
)");
  RunOptions audio;
  audio.env = {{"ALSOFT_DRIVERS", "null"}};  // a device that plays nothing
  RunResult run = run_host(game, audio);
  const std::set<std::string> covered = tagged(run.out, "covered");
  std::set<std::string> loader_api;
  for (const std::string& name : tagged(run.out, "api"))
    if (host_api.count(name) == 0) loader_api.insert(name);
  ASSERT_FALSE(loader_api.empty()) << run.out;
  for (const std::string& name : loader_api)
    EXPECT_TRUE(covered.count(name) + kTakesNoPath.count(name) == 1)
        << name << ": a function of the API with no zero-byte case, or with one though listed "
                   "as taking no path";
  for (const std::string& name : covered) EXPECT_EQ(loader_api.count(name), 1u) << name;
  for (const std::string& name : kTakesNoPath) EXPECT_EQ(loader_api.count(name), 1u) << name;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_FALSE(game.exists("newdir"));
  EXPECT_FALSE(game.exists("moved"));
  EXPECT_FALSE(game.exists("written"));
  EXPECT_TRUE(game.exists("d"));
  EXPECT_EQ(run.out.find("Starting async IO thread"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Loading binary extension"), std::string::npos) << run.out;
}

TEST(SystemFSTest, ExistsChecksAnyPathAndItsArguments) {
  GameFolder game;
  game.write("work/f.txt", "x");
  RunResult run = run_script(game,
      "T.eq('dir with slash', SystemFS:exists('mods/'), true)\n"
      "T.eq('dir without', SystemFS:exists('mods'), true)\n"
      "T.eq('trailing slashes dropped', SystemFS:exists('work/f.txt//'), true)\n"
      "T.eq('file', SystemFS:exists('work/f.txt'), true)\n"
      "T.eq('root', SystemFS:exists('/'), true)\n"
      "T.eq('missing', SystemFS:exists('work/none/'), false)\n"
      "local ok, err = mox.pcall(SystemFS.exists, 'mods')\n"
      "T.eq('without the table fails', ok, false)\n"
      "T.eq('argument count', err, 'SystemFS:exists(path) takes a single argument, not 1 "
      "arguments including SystemFS')\n"
      "local ok2, err2 = mox.pcall(SystemFS.exists, SystemFS, 'a', 'b')\n"
      "T.match('three values', err2, 'not 3 arguments')\n"
      "local ok3, err3 = mox.pcall(SystemFS.exists, SystemFS, true)\n"
      "T.eq('not a string', err3, \"SystemFS:exists(path) -> argument 'path' must be a string!\")\n"
      "T.eq('a number is a path', SystemFS:exists(42), false)\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(SystemFSTest, DeleteFileRemovesFilesAndTreesButNotLinkTargets) {
  GameFolder game;
  game.write("work/single.txt", "x");
  game.write("work/tree/a/b/deep.txt", "1");
  game.write("work/tree/top.txt", "2");
  game.write("outside/keep/precious.txt", "kept");
  fs::create_directory_symlink(game.at("outside/keep"), game.at("work/tree/a/link_out"));
  fs::create_directory_symlink(game.at("outside/keep"), game.at("work/direct_link"));
  RunResult run = run_script(game,
      "T.eq('file', SystemFS:delete_file('work/single.txt'), true)\n"
      "T.eq('file gone', SystemFS:exists('work/single.txt'), false)\n"
      "T.eq('tree', SystemFS:delete_file('work/tree'), true)\n"
      "T.eq('tree gone', SystemFS:exists('work/tree'), false)\n"
      "T.eq('link named directly', SystemFS:delete_file('work/direct_link'), true)\n"
      "T.eq('link gone', SystemFS:exists('work/direct_link'), false)\n"
      "T.eq('missing', SystemFS:delete_file('work/missing'), false)\n"
      "local ok, err = mox.pcall(SystemFS.delete_file, SystemFS)\n"
      "T.eq('no path', err, \"SystemFS:delete_file(path) -> argument 'path' must be a string!\")\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
  EXPECT_EQ(game.read("outside/keep/precious.txt"), "kept");
  auto logs = messages_of(run.out, "Log");
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Could not delete work/missing: No such file or directory"),
            logs.end())
      << run.out;
}

TEST(SystemFSTest, EveryNewStateHasIt) {
  GameFolder game;
  RunResult run = run_script(game,
      "local id = Engine.new_state()\n"
      "local ok, kind, exists = Engine.eval(id, 'return type(SystemFS), SystemFS:exists(\"mods\")')\n"
      "T.eq('eval', ok, true)\n"
      "T.eq('table', kind, 'table')\n"
      "T.eq('works', exists, 'true')\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LUA_CHECKS(run);
}
