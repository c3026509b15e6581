// End to end: Wren asset hooks in the stand-in game — identifiers, the hook's members and
// modes, plain-file, bundle and Wren-loader sources reaching the engine's opens and its texture
// loader, the fallback pass, DBManager.load_asset_contents, the fatal paths, and hooked opens on
// many engine loader threads while the game thread runs Wren.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <png.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "game_folder.h"

namespace fa = moxtest::assets;
using moxtest::GameFolder;
using moxtest::RunResult;
using moxtest::messages_of;

namespace {

std::string hex(uint64_t value) {
  // Sixteen digits and the terminating null. The zero padding keeps the width fixed, so 2 becomes
  // 0000000000000002, the form a literal identifier needs after its "@".
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// name.ext as the loader's log lines and load_file write it.
std::string hex_pair(const std::string& name, const std::string& ext) {
  return hex(fa::idstring(name)) + "." + hex(fa::idstring(ext));
}

// The base module's head and tail. BaseTweaker.tweak evaluates a text that starts with "=" as a
// Wren expression in the base module and answers its value as text (or "error: " and the
// fiber's error), which Engine.parse_xml gives back to Lua.
const char kWrenHead[] =
    "import \"meta\" for Meta\n"
    "import \"base/native/DB_001\" for DBManager, DBAssetHook, DBForeignFile\n"
    // A loader that answers every load_file with `fn` and remembers what it was asked.
    "class Answer {\n"
    "  construct new(fn) {\n"
    "    _fn = fn\n"
    "    _seen = []\n"
    "  }\n"
    "  seen { _seen }\n"
    "  load_file(name, ext) {\n"
    "    _seen.add(name + \".\" + ext)\n"
    "    return _fn.call()\n"
    "  }\n"
    "}\n";
// Text without the leading "=" goes back unchanged, so ordinary XML still passes through the
// tweaker. The expression runs in a fiber of its own: an abort, such as a setter refusing its
// argument, then becomes a text the Lua side can compare instead of failing the tweak call itself.
const char kWrenTail[] =
    "class BaseTweaker {\n"
    "  static tweak(name, ext, text) {\n"
    "    if (!text.startsWith(\"=\")) return text\n"
    "    var expression = Meta.compileExpression(text[1..-1])\n"
    "    if (expression == null) return \"compile error\"\n"
    "    var fiber = Fiber.new { expression.call() }\n"
    "    var value = fiber.try()\n"
    "    if (fiber.error != null) return \"error: %(fiber.error)\"\n"
    "    return value.toString\n"
    "  }\n"
    "}\n";

// W(expr): the value of a Wren expression (each probe parses another asset: the tweaker skips
// a repeated one). The first probe starts the VM, which registers the hooks of base.wren.
const char kLuaHead[] =
    "local probes = 0\n"
    "local function W(expr)\n"
    "  probes = probes + 1\n"
    "  return (Engine.parse_xml('probe/' .. probes, 'xml', '=' .. expr))\n"
    "end\n"
    "local function file(path) local f = assert(io.open(path, 'rb')) local s = f:read('*a')\n"
    "  f:close() return s end\n"
    "local function all_variants(ext, name, want)\n"
    "  for v = 1, 5 do T.eq(name .. ' variant ' .. v, DB:open(ext, name, v), want) end\n"
    "end\n"
    "W('null')\n";

RunResult run_game(GameFolder& game, const std::string& wren, const std::string& lua) {
  game.write("mods/base/wren/base.wren", kWrenHead + wren + kWrenTail);
  return moxtest::run_script(game, kLuaHead + lua);
}

// Bundles of the tests: units/<x>.unit holds "bundle <x>". units/tail is last in a package,
// so its length is not known and it runs to the end of its bundle.
void write_bundles(const GameFolder& game, std::vector<fa::Asset> more = {}) {
  fa::Manifest manifest;
  // units/gone alone goes into all_2, so that bundle can be deleted below without touching the
  // other assets.
  for (const char* x : {"a", "b", "p", "zeros", "gone"})
    manifest.assets.push_back({std::string("units/") + x, "unit", 0,
                               {{x == std::string("gone") ? "all_2" : "all_1",
                                 std::string("bundle ") + x}}});
  // Index 3 is units/zeros, so the order of the names above matters. The length 7 is passed
  // because a string made from the bare literal would end at its first null byte.
  manifest.assets[3].copies[0].content = std::string("z\0e\0r\0o", 7);
  manifest.assets.push_back({"units/head", "unit", 0, {{"0123456789abcdef", "bundle head"}}});
  manifest.assets.push_back({"units/tail", "unit", 0, {{"0123456789abcdef", "bundle tail"}}});
  // With no copies, the database knows the asset but no bundle holds it, which is a different case
  // from a name the database lacks.
  manifest.assets.push_back({"units/unplaced", "unit", 0, {}});
  for (fa::Asset& asset : more) manifest.assets.push_back(std::move(asset));
  fa::write_assets(game.path(), manifest);
  // The file is removed after the database has been written, so the database still points
  // units/gone at a bundle that cannot be opened.
  std::remove(game.at("assets/all_2.bundle").c_str());
}

// Both fields are checked, so an ordinary exit with an error status or a death by another signal,
// such as a segmentation fault, does not pass as the intended abort.
bool aborted(const RunResult& run) { return run.status == -1 && run.signal == SIGABRT; }

// A 2x1 RGBA PNG and the BGRA bytes the engine must receive for it.
const unsigned char kRgba[] = {200, 100, 50, 64, 10, 20, 30, 255};
// The first and third byte of each pixel change places: 200, 100, 50, 64 becomes 50, 100, 200, 64.
// The colours are not scaled by the alpha of 64. Values above 127 need the cast, since narrowing
// them into a signed char inside braces does not compile.
const char kBgra[] = {50, 100, static_cast<char>(200), 64, 30, 20, 10, static_cast<char>(255)};

// Encodes kRgba with libpng's simplified API in two calls: the one without a buffer finds the size
// needed, the second fills the buffer. A row stride of 0 means tightly packed rows.
std::string png_file() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, kRgba, 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, kRgba, 0, nullptr));
  // The second call sets size to the bytes really written, so the string is cut to that and
  // carries no padding after the image.
  out.resize(size);
  return out;
}

}  // namespace

// "@" and exactly 16 hex digits is the number itself; anything else is hashed as a name.
TEST(DbHooksTest, IdentifiersAreLiteralsOnlyAsAtAndSixteenDigits) {
  GameFolder game;
  write_bundles(game);
  game.write("mods/by_literal.bin", "by literal");
  struct Case {
    std::string name, ext, want;
  };
  // The wanted text has one "@" in front of both hashes. Upper-case digits come back in lower
  // case. Sixteen digits without "@", "@" with four digits and "@" with seventeen are all taken as
  // names, so the expected value holds their hashes instead of their digits.
  const std::vector<Case> cases = {
      {"@0123456789abcdef", "@0000000000000002", "@0123456789abcdef.0000000000000002"},
      {"@0123456789ABCDEF", "@FFFFFFFFFFFFFFFF", "@0123456789abcdef.ffffffffffffffff"},
      {"0123456789abcdef", "unit",
       "@" + hex(fa::idstring("0123456789abcdef")) + "." + hex(fa::idstring("unit"))},
      {"@abcd", "@0123456789abcdef0",
       "@" + hex(fa::idstring("@abcd")) + "." + hex(fa::idstring("@0123456789abcdef0"))},
      {"@0000000000000001", "@0000000000000002", "@0000000000000001.0000000000000002"},
  };
  std::string lua;
  // Each case sets the bundle on the same hook and reads it back in one probe. The && works
  // because the setter's result counts as true in Wren, so the probe's value is that of its right
  // side.
  for (const Case& c : cases)
    lua += "T.eq('" + c.name + " " + c.ext + "', W('H.set_direct_bundle(\"" + c.name + "\", \"" +
           c.ext + "\") && H.direct_bundle'), '" + c.want + "')\n";
  // An engine open names the hooked asset by its hashes: a hook registered by literal takes it.
  lua += "all_variants('unit', 'units/a', 'by literal')\n";
  // The second hook is registered under the hex of the hashes of units/a and unit. Without it the
  // open would answer "bundle a", so "by literal" shows that the literal and the engine's hashed
  // name meet in the same hook.
  RunResult run = run_game(game,
      "var H = DBManager.register_asset_hook(\"some/asset\", \"unit\")\n"
      "DBManager.register_asset_hook(\"@" + hex(fa::idstring("units/a")) + "\", \"@" +
          hex(fa::idstring("unit")) + "\").plain_file = \"mods/by_literal.bin\"\n",
      lua);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The checks share the hook H and run in order, each starting from the state the one before it
// left, so moving one changes what the next must expect. Setting a source drops the one set
// before: after the bundle plain_file is null, and after the loader direct_bundle is null. The
// fallback flag is separate from the source and outlives both a change of source and disable().
TEST(DbHooksTest, MembersFollowTheSourceLastSet) {
  GameFolder game;
  write_bundles(game);
  // The hook without a source must let the open through to "bundle a". Mode and enabled are not
  // the same thing: an empty path gives the mode plain_file with enabled false. Setters given a
  // wrong type abort their fiber, which the probe reports as an "error: " text, and the check
  // after them shows that the hook still has the mode plain_file from before.
  RunResult run = run_game(game,
      "var H = DBManager.register_asset_hook(\"units/a\", \"unit\")\n"
      "var L = Answer.new { DBForeignFile.from_string(\"loaded\") }\n",
      "T.eq('new hook', W('[H.mode, H.enabled, H.fallback, H.plain_file, H.direct_bundle, "
      "H.wren_loader]'), '[disabled, false, false, null, null, null]')\n"
      "T.eq('is a DBAssetHook', W('H is DBAssetHook'), 'true')\n"
      "all_variants('unit', 'units/a', 'bundle a')\n"
      "T.eq('plain file', W('(H.plain_file = \"mods/x.bin\") && [H.mode, H.enabled, H.plain_file]'),\n"
      "     '[plain_file, true, mods/x.bin]')\n"
      "T.eq('bundle replaces the file', W('H.set_direct_bundle(\"units/b\", \"unit\") && "
      "[H.mode, H.enabled, H.plain_file, H.direct_bundle]'), '[direct_bundle, true, null, @" +
          hex(fa::idstring("units/b")) + "." + hex(fa::idstring("unit")) + "]')\n"
      "T.eq('loader replaces the bundle', W('(H.wren_loader = L) && [H.mode, H.enabled, "
      "H.direct_bundle, H.wren_loader == L]'), '[wren_loader, true, null, true]')\n"
      "T.eq('file replaces the loader', W('(H.plain_file = \"mods/y.bin\") && "
      "[H.mode, H.wren_loader]'), '[plain_file, null]')\n"
      "T.eq('fallback keeps the source', W('(H.fallback = true) && [H.fallback, H.mode]'),\n"
      "     '[true, plain_file]')\n"
      "T.eq('disable', W('H.disable() && [H.mode, H.enabled, H.plain_file, H.fallback]'),\n"
      "     '[disabled, false, null, true]')\n"
      "T.eq('zero bundle is no bundle', W('H.set_direct_bundle(\"@0000000000000000\", "
      "\"@0000000000000000\") && [H.mode, H.direct_bundle]'), '[disabled, null]')\n"
      "T.eq('an empty path is not enabled', W('(H.plain_file = \"\") && [H.mode, H.enabled]'),\n"
      "     '[plain_file, false]')\n"
      "T.eq('fallback false', W('(H.fallback = false) && H.fallback'), 'false')\n"
      "T.eq('path must be text', W('H.plain_file = 3'),\n"
      "     'error: DBAssetHook.plain_file=(path): path must be a string')\n"
      "T.eq('name must be text', W('DBManager.register_asset_hook(null, \"unit\")'),\n"
      "     'error: DBManager.register_asset_hook: name must be a string')\n"
      "T.eq('ext must be text', W('H.set_direct_bundle(\"units/b\", 1)'),\n"
      "     'error: DBAssetHook.set_direct_bundle: ext must be a string')\n"
      "T.eq('the failed setter left the source', W('H.mode'), 'plain_file')\n"
      "T.eq('no constructors', W('DBAssetHook.new()'),\n"
      "     'error: DBAssetHook metaclass does not implement \\'new()\\'.')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Hooks that do not wait for the fallback win over registered files and the bundles; fallback
// hooks serve only what the engine does not find.
TEST(DbHooksTest, PlainFileAndBundleSourcesAndTheFallbackPass) {
  // Each source has contents of its own, so the bytes an open returns name the source that
  // answered it.
  GameFolder game;
  write_bundles(game);
  game.write("mods/p.bin", "file p");
  game.write("mods/registered.bin", "registered file");
  game.write("mods/fallback.bin", "fallback file");
  // units/p has a hook, a registered file and a bundle copy, and the hook must win. units/to_tail
  // needs a read to the end of the bundle, while units/to_head must stop where its known length
  // ends. units/a is found in the bundles, so its fallback hook stays silent until fallback is
  // switched off. units/missing is in no bundle, so its hook answers with or without the flag, and
  // after disable() the open gives nil. DB:has stays false for it even while opens succeed.
  RunResult run = run_game(game,
      "DBManager.register_asset_hook(\"units/p\", \"unit\").plain_file = \"mods/p.bin\"\n"
      "DBManager.register_asset_hook(\"units/b\", \"unit\").set_direct_bundle(\"units/a\", "
      "\"unit\")\n"
      "DBManager.register_asset_hook(\"units/to_tail\", \"unit\").set_direct_bundle("
      "\"units/tail\", \"unit\")\n"
      "DBManager.register_asset_hook(\"units/to_head\", \"unit\").set_direct_bundle("
      "\"units/head\", \"unit\")\n"
      "DBManager.register_asset_hook(\"units/zeros\", \"unit\")\n"
      "var FA = DBManager.register_asset_hook(\"units/a\", \"unit\")\n"
      "FA.plain_file = \"mods/fallback.bin\"\n"
      "FA.fallback = true\n"
      "var FM = DBManager.register_asset_hook(\"units/missing\", \"unit\")\n"
      "FM.set_direct_bundle(\"units/head\", \"unit\")\n"
      "FM.fallback = true\n",
      "DB:create_entry(Idstring('unit'), Idstring('units/p'), 'mods/registered.bin')\n"
      "all_variants('unit', 'units/p', 'file p')\n"
      "all_variants('unit', 'units/b', 'bundle a')\n"
      "all_variants('unit', 'units/to_tail', 'bundle tail')\n"
      "all_variants('unit', 'units/to_head', 'bundle head')\n"
      "all_variants('unit', 'units/zeros', 'z\\0e\\0r\\0o')\n"
      "all_variants('unit', 'units/a', 'bundle a')\n"
      "all_variants('unit', 'units/missing', 'bundle head')\n"
      "T.eq('the existence query knows no hooks', DB:has('unit', 'units/missing'), false)\n"
      "W('FM.fallback = false')\n"
      "all_variants('unit', 'units/missing', 'bundle head')\n"
      "W('FA.fallback = false')\n"
      "all_variants('unit', 'units/a', 'fallback file')\n"
      "W('FM.disable()')\n"
      "T.eq('disabled again', DB:open('unit', 'units/missing'), nil)\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The loader is asked again at each open and nothing is kept from the last answer: all_variants
// opens units/f five times, so F has seen five requests. It receives the hashes in hex, not the
// names the hook was registered with, because the engine's open carries no names.
TEST(DbHooksTest, WrenLoaderAnswersEveryOpen) {
  GameFolder game;
  write_bundles(game);
  game.write("mods/l.bin", "loader file");
  game.write("mods/p.bin", "hook of p");
  // of_asset reads the database copy and goes past the hooks: through units/a the asset units/p
  // gives "bundle p", while opening it directly gives "hook of p". A string from Wren ends at its
  // first null byte, so "before\0after" arrives as "before". The empty string is a valid answer
  // and opens as an empty file, not as a failure. For units/kept, garbage is collected once while
  // the module loads and again just before the opens, so the hook itself has to keep its loader
  // alive.
  RunResult run = run_game(game,
      "DBManager.register_asset_hook(\"units/p\", \"unit\").plain_file = \"mods/p.bin\"\n"
      "var F = Answer.new { DBForeignFile.of_file(\"mods/l.bin\") }\n"
      "var A = Answer.new { DBForeignFile.of_asset(\"units/p\", \"unit\") }\n"
      "var S = Answer.new { DBForeignFile.from_string(\"before\\0after\") }\n"
      "var E = Answer.new { DBForeignFile.from_string(\"\") }\n"
      "DBManager.register_asset_hook(\"units/f\", \"unit\").wren_loader = F\n"
      "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = A\n"
      "DBManager.register_asset_hook(\"units/s\", \"unit\").wren_loader = S\n"
      "DBManager.register_asset_hook(\"units/e\", \"unit\").wren_loader = E\n"
      // Neither this hook object nor its loader is referenced from Wren once collected.
      "DBManager.register_asset_hook(\"units/kept\", \"unit\").wren_loader = "
      "Answer.new { DBForeignFile.from_string(\"kept alive\") }\n"
      "System.gc()\n",
      "all_variants('unit', 'units/f', 'loader file')\n"
      "all_variants('unit', 'units/a', 'bundle p')\n"
      "all_variants('unit', 'units/p', 'hook of p')\n"
      "all_variants('unit', 'units/s', 'before')\n"
      "all_variants('unit', 'units/e', '')\n"
      "W('System.gc()')\n"
      "all_variants('unit', 'units/kept', 'kept alive')\n"
      "T.eq('asked at every open, by hashes', W('F.seen.count.toString + \" \" + F.seen[0]'), '5 " +
          hex_pair("units/f", "unit") + "')\n"
      "T.eq('loader of a', W('A.seen.count'), '5')\n"
      "T.eq('factories make DBForeignFiles', W('DBForeignFile.of_file(\"x\") is DBForeignFile'),\n"
      "     'true')\n"
      "T.eq('of_file wants text', W('DBForeignFile.of_file(1)'),\n"
      "     'error: DBForeignFile.of_file: filename must be a string')\n"
      "T.eq('no constructors', W('DBForeignFile.new()'),\n"
      "     'error: DBForeignFile metaclass does not implement \\'new()\\'.')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The same PNG is offered through each of the three kinds of source, and the texture loader must
// take it for a PNG and decode it to the same pixels each time. The asset's type is texture in all
// three, so the format has to be recognised from the contents.
TEST(DbHooksTest, HookedPngReachesTheTextureLoader) {
  GameFolder game;
  const std::string png = png_file();
  write_bundles(game, {{"tex/bundled", "texture", 0, {{"all_1", png}}}});
  game.write("mods/hooked.png", png);
  // The array has no terminating null, so its size is passed along. The pixels travel to the Lua
  // script in a file because bytes such as 200 and 255 are awkward to spell inside its source
  // text.
  game.write("want.bgra", std::string(kBgra, sizeof kBgra));
  RunResult run = run_game(game,
      "DBManager.register_asset_hook(\"tex/file\", \"texture\").plain_file = \"mods/hooked.png\"\n"
      "DBManager.register_asset_hook(\"tex/bundle\", \"texture\").set_direct_bundle("
      "\"tex/bundled\", \"texture\")\n"
      "DBManager.register_asset_hook(\"tex/loader\", \"texture\").wren_loader = "
      "Answer.new { DBForeignFile.of_file(\"mods/hooked.png\") }\n",
      "for _, name in ipairs({'tex/file', 'tex/bundle', 'tex/loader'}) do\n"
      "  local w, h, px, mips, slices, srgb, parser = Engine.load_texture('texture', name)\n"
      "  T.eq(name .. ' parser', parser, 'png')\n"
      "  T.eq(name .. ' size', w .. 'x' .. h, '2x1')\n"
      "  T.eq(name .. ' pixels', px, file('want.bgra'))\n"
      "end\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// Two kinds of failure are kept apart: a name the database lacks answers null, while one it knows
// but cannot read aborts the fiber with a message.
TEST(DbHooksTest, LoadAssetContentsReadsTheBundlesOnly) {
  GameFolder game;
  write_bundles(game);
  // units/a is hooked to units/b, so "bundle a" shows that the hook was passed over. The bytes of
  // units/zeros are compared as a list of numbers, where 122, 101, 114 and 111 are z, e, r and o,
  // because the null bytes must survive. units/tail fails here for want of a length, although a
  // hook can serve it to the engine, which reads it to the end of the bundle.
  RunResult run = run_game(game,
      "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"units/b\", "
      "\"unit\")\n",
      "T.eq('missing', W('DBManager.load_asset_contents(\"units/none\", \"unit\")'), 'null')\n"
      "T.eq('zero bytes kept', W('DBManager.load_asset_contents(\"units/zeros\", \"unit\")"
      ".bytes.toList'), '[122, 0, 101, 0, 114, 0, 111]')\n"
      "T.eq('by literal', W('DBManager.load_asset_contents(\"@" + hex(fa::idstring("units/head")) +
          "\", \"unit\")'), 'bundle head')\n"
      "T.eq('hooks not consulted', W('DBManager.load_asset_contents(\"units/a\", \"unit\")'),\n"
      "     'bundle a')\n"
      "local unset = 'error: Failed to read bundle file, bundle or length not set? Please report "
      "to OBRX'\n"
      "T.eq('no bundle', W('DBManager.load_asset_contents(\"units/unplaced\", \"unit\")'), unset)\n"
      "T.eq('unknown length', W('DBManager.load_asset_contents(\"units/tail\", \"unit\")'), unset)\n"
      "T.eq('bundle file gone', W('DBManager.load_asset_contents(\"units/gone\", \"unit\")'),\n"
      "     'error: Failed to open bundle file containing the asset - assets/all_2.bundle')\n"
      "T.eq('name must be text', W('DBManager.load_asset_contents(1, \"unit\")'),\n"
      "     'error: DBManager.load_asset_contents: name must be a string')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(DbHooksTest, LoadAssetContentsOfCutBundleAndOfAGameWithoutDatabase) {
  GameFolder game;
  write_bundles(game);
  // all_1 cut short: units/b, in the middle of it, runs past the end.
  const std::string bundle = game.read("assets/all_1.bundle");
  // Keeps three bytes of "bundle b", so the start of units/b is still in the file and the read
  // fails partway through the asset. The database is left alone and still gives the full length.
  game.write("assets/all_1.bundle", bundle.substr(0, bundle.find("bundle b") + 3));
  // Only the start of the message is matched, since the rest is the IO error's own wording. In a
  // Lua pattern a bare "-" is a repetition sign, hence the "%-".
  RunResult run = run_game(game, "",
      "T.match('cut bundle', W('DBManager.load_asset_contents(\"units/b\", \"unit\")'),\n"
      "        '^error: Failed to read asset %- IO error: ')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);

  // A second game without any database: the lookup answers null, as for an unknown asset, and the
  // game runs on to a normal exit.
  GameFolder bare;
  std::remove(bare.at("assets/bundle_db.blb").c_str());
  run = run_game(bare, "",
      "T.eq('no database', W('DBManager.load_asset_contents(\"units/a\", \"unit\")'), 'null')\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// What the process cannot go on from: the line, at the error level, then abort.
TEST(DbHooksTest, FatalPathsLogTheirLineAndAbort) {
  struct Case {
    const char* what;
    std::string wren;   // base.wren body
    std::string lua;    // run after the VM started
    std::string line;   // the fatal line; a trailing "*" matches any rest
    bool bare = false;  // no bundle database at all
    bool cut = false;   // all_1.bundle ends inside units/b
    std::vector<std::pair<std::string, std::string>> files = {};  // more files of the game
    std::vector<std::string> pipes = {};  // named pipes of the game, never written
  };
  // The mod whose code was running, or the one that set the hook's source, ends each line.
  const std::string in_base = " (in mod 'base')";
  const std::string set_by_base = " (hook set by mod 'base')";
  const std::string db_import = "import \"base/native/DB_001\" for DBManager\n";
  const std::string a = hex_pair("units/a", "unit");
  const std::string loading_a = " while loading " + a + set_by_base;
  const std::vector<Case> cases = {
      {"duplicate registration, even after disable()",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").disable()\n"
       "DBManager.register_asset_hook(\"@" + hex(fa::idstring("units/a")) + "\", \"unit\")\n",
       "", "[wren] Duplicate asset registration for @" + hex(fa::idstring("units/a")) +
           ".unit (registered first by mod 'base', again by mod 'base')"},
      {"duplicate registration by another mod",
       "import \"__raw_force_load/first/main\"\nimport \"__raw_force_load/second/main\"\n", "",
       "[wren] Duplicate asset registration for units/a.unit (registered first by mod 'first', "
       "again by mod 'second')",
       false, false,
       {{"mods/first/wren/main.wren",
         db_import + "DBManager.register_asset_hook(\"units/a\", \"unit\")\n"},
        {"mods/second/wren/main.wren",
         db_import + "DBManager.register_asset_hook(\"units/a\", \"unit\")\n"}}},
      {"unopenable plain file of a mod", "import \"__raw_force_load/first/main\"\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked file 'mods/none.bin' while loading " + a +
           " (hook set by mod 'first')",
       false, false,
       {{"mods/first/wren/main.wren",
         db_import +
             "DBManager.register_asset_hook(\"units/a\", \"unit\").plain_file = \"mods/none.bin\"\n"}}},
      {"not a hex digit", "DBManager.register_asset_hook(\"@0123456789abcdeg\", \"unit\")\n", "",
       "[wren] Invalid hash value '@0123456789abcdeg': Not a valid ID literal" + in_base},
      {"a sign is not a digit",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"x\", "
       "\"@-123456789abcdef\")\n",
       "", "[wren] Invalid hash value '@-123456789abcdef': Not a valid ID literal" + in_base},
      {"unopenable plain file",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").plain_file = \"mods/none.bin\"\n",
       "DB:open('unit', 'units/a')", "Failed to open hooked file 'mods/none.bin'" + loading_a},
      {"unopenable of_file",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { DBForeignFile.of_file(\"mods/none.bin\") }\n",
       "DB:open('unit', 'units/a')", "Failed to open hooked file 'mods/none.bin'" + loading_a},
      // Opened under the VM lock: a pipe or device is refused, never waited on.
      {"plain file that is a named pipe",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").plain_file = \"mods/pipe\"\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked file 'mods/pipe' while loading " + a + ": not a regular file" +
           set_by_base,
       false, false, {}, {"mods/pipe"}},
      {"plain file that is a device",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").plain_file = \"/dev/zero\"\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked file '/dev/zero' while loading " + a + ": not a regular file" +
           set_by_base},
      {"of_file that is a named pipe",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { DBForeignFile.of_file(\"mods/pipe\") }\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked file 'mods/pipe' while loading " + a + ": not a regular file" +
           set_by_base,
       false, false, {}, {"mods/pipe"}},
      {"direct bundle not in the database",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"units/none\", "
       "\"unit\")\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked asset file " + hex_pair("units/none", "unit") + loading_a},
      {"direct bundle whose data file is gone",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"units/gone\", "
       "\"unit\")\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked asset file " + hex_pair("units/gone", "unit") + loading_a},
      {"direct bundle that no header names",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { DBForeignFile.of_asset(\"units/unplaced\", \"unit\") }\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked asset file " + hex_pair("units/unplaced", "unit") +
           loading_a},
      {"direct bundle without a database",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"units/b\", "
       "\"unit\")\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked asset file " + hex_pair("units/b", "unit") + loading_a,
       true},
      {"direct bundle past the end of its data file",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").set_direct_bundle(\"units/b\", "
       "\"unit\")\n",
       "DB:open('unit', 'units/a')",
       "Failed to open hooked asset file " + hex_pair("units/b", "unit") + loading_a,
       false, true},
      {"load_file fails",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { Fiber.abort(\"no\") }\n",
       "DB:open('unit', 'units/a')",
       "Wren asset load failed for " + a + ": compile or runtime error!" + set_by_base},
      {"loader without load_file",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = 5\n",
       "DB:open('unit', 'units/a')",
       "Wren asset load failed for " + a + ": compile or runtime error!" + set_by_base},
      {"load_file answers null",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = Answer.new { null }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr (nil)" +
           set_by_base},
      {"load_file answers a string",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { \"bytes\" }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr (nil)" +
           set_by_base},
      {"load_file answers another foreign class",
       "var H = DBManager.register_asset_hook(\"units/a\", \"unit\")\n"
       "H.wren_loader = Answer.new { H }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr 0x*"},
      // The answer is known by its class: no other class passes, whatever its bytes hold (a
      // Random seeded with a tag's bytes, then a planted string at address 0x10).
      {"load_file answers an XML object",
       "import \"base/native\" for XML\n"
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = "
       "Answer.new { XML.new(\"<a/>\") }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr 0x*"},
      {"load_file answers a Random forged with the DBForeignFile tag",
       "import \"random\" for Random\n"
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = Answer.new { "
       "Random.new([1641630727, 3033236548, 16, 0, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]) }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr 0x*"},
      {"load_file answers a Random forged with the XML tag",
       "import \"random\" for Random\n"
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = Answer.new { "
       "Random.new([2747878241, 1603087895, 16, 0, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]) }\n",
       "DB:open('unit', 'units/a')",
       "Wren load_file function return invalid class or null - for asset " + a + " ptr 0x*"},
      {"empty DBForeignFile",
       "DBManager.register_asset_hook(\"units/a\", \"unit\").wren_loader = Answer.new { "
       "DBForeignFile.of_asset(\"@0000000000000000\", \"@0000000000000000\") }\n",
       "DB:open('unit', 'units/a')", "No output contents set for DBForeignFile" + set_by_base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GameFolder game;
    if (c.bare)
      std::remove(game.at("assets/bundle_db.blb").c_str());
    else
      write_bundles(game);
    if (c.cut) {
      const std::string bundle = game.read("assets/all_1.bundle");
      game.write("assets/all_1.bundle", bundle.substr(0, bundle.find("bundle b") + 3));
    }
    for (const auto& [path, text] : c.files) game.write(path, text);
    for (const std::string& pipe : c.pipes) {
      std::filesystem::create_directories(std::filesystem::path(game.at(pipe)).parent_path());
      ASSERT_EQ(mkfifo(game.at(pipe).c_str(), 0600), 0);
    }
    RunResult run = run_game(game, c.wren, c.lua + "\nT.check('still running', false)\n");
    EXPECT_TRUE(aborted(run)) << run.status << " " << run.signal << run.out << run.err;
    // The crash report adds error lines of its own after the one the process ended on.
    const bool prefix = c.line.back() == '*';
    const std::string want = prefix ? c.line.substr(0, c.line.size() - 1) : c.line;
    const std::vector<std::string> fatal = messages_of(run.out, "FATAL ERROR");
    EXPECT_TRUE(std::any_of(fatal.begin(), fatal.end(), [&](const std::string& m) {
      return prefix ? m.rfind(want, 0) == 0 : m == want;
    })) << run.out;
    EXPECT_EQ(run.err.find("CHECK FAILED"), std::string::npos) << run.err;
  }
}

// 16 engine loader threads open hooked assets while the game thread runs Wren (through the XML
// tweaker and from Lua) and switches the hook's source back and forth: every open is answered
// whole, by one of the sources.
TEST(DbHooksTest, LoaderThreadsOpenHookedAssetsWhileTheGameThreadRunsWren) {
  // units/a also has a bundle copy, "bundle a", which none of the sources returns. An open that
  // slipped past the hook during a switch would show up as that content and fail the check for
  // known contents.
  GameFolder game;
  write_bundles(game);
  game.write("mods/file.bin", "from the file");
  // Round and H begin with a capital because inside a Wren method a lowercase name that is not a
  // local is taken as a call on the class itself. The first phase leaves the loader in place: 16
  // threads with 300 opens each make 4800 requests, and a count of exactly 4800 in seen means that
  // no call into Wren was lost or run twice. In the second phase the Lua callback switches the
  // source, through a probe when n is even and through mox.wren_io when it is odd. Both raise
  // Round by one, so its value must equal n.
  RunResult run = run_game(game,
      "import \"base/native/LuaInterface_001\" for LuaInterface\n"
      "var FromWren = Answer.new { DBForeignFile.from_string(\"from wren\") }\n"
      "var B = Answer.new { DBForeignFile.of_asset(\"units/b\", \"unit\") }\n"
      "var H = DBManager.register_asset_hook(\"units/a\", \"unit\")\n"
      "H.wren_loader = FromWren\n"
      "var Round = 0\n"
      "class Switch {\n"
      "  static next() {\n"
      "    Round = Round + 1\n"
      "    if (Round % 4 == 0) H.wren_loader = FromWren\n"
      "    if (Round % 4 == 1) H.plain_file = \"mods/file.bin\"\n"
      "    if (Round % 4 == 2) H.wren_loader = B\n"
      "    if (Round % 4 == 3) H.set_direct_bundle(\"units/head\", \"unit\")\n"
      "    return Round\n"
      "  }\n"
      "}\n"
      "LuaInterface.register_object(\"switch\", Switch)\n",
      "local n, stuck = 0, 0\n"
      "local opened, contents, failed = Engine.open_threads(16, 300, 'unit', 'units/a')\n"
      "T.eq('wren loader only: all opened', opened, 16 * 300)\n"
      "T.eq('wren loader only: one content', contents['from wren'], 16 * 300)\n"
      "T.eq('wren loader only: no failure', failed, 0)\n"
      "T.eq('every open asked the loader', W('FromWren.seen.count'), tostring(16 * 300))\n"
      "opened, contents, failed = Engine.open_threads(16, 300, 'unit', 'units/a', function()\n"
      "  n = n + 1\n"
      "  local round\n"
      "  if n % 2 == 0 then round = W('Switch.next()')\n"
      "  else round = tostring(mox.wren_io.invoke('base', 'switch', nil, 'next')) end\n"
      "  if round ~= tostring(n) then stuck = stuck + 1 end\n"
      "end)\n"
      "T.eq('switching: all opened', opened, 16 * 300)\n"
      "T.eq('switching: no failure', failed, 0)\n"
      "local total = 0\n"
      "for content, times in pairs(contents) do\n"
      "  T.check('known content ' .. content, content == 'from wren' or content == 'from the file'\n"
      "          or content == 'bundle b' or content == 'bundle head')\n"
      "  total = total + times\n"
      "end\n"
      "T.eq('switching: every open counted', total, 16 * 300)\n"
      "T.check('the game thread ran Wren meanwhile', n > 0)\n"
      "T.eq('every game-thread call answered in order', stuck, 0)\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // A source read half-way through a switch could end in one of the fatal paths, so the log must
  // hold no such line.
  EXPECT_TRUE(messages_of(run.out, "FATAL ERROR").empty()) << run.out;
}
