// End to end: mox.asset_db in the stand-in host over game folders written by the fixture
// writer: languages, package and all_h.bundle entries, raw idstrings, the options, the errors,
// and a game that starts without its bundle database.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "asset_fixture.h"
#include "game_folder.h"

namespace fa = moxtest::assets;
using moxtest::GameFolder;
using moxtest::RunResult;
using moxtest::messages_of;

namespace {

// A name of sixteen hex digits marks a bundle as a package in the manifests below, in contrast to
// the all_N names.
const std::string kPackage = "0123456789abcdef";

// Sixteen digits plus the terminator fill the 17 bytes. The zero padding matters because a raw
// idstring is recognised by its digit count: 0xff becomes 00000000000000ff, while a shorter text
// would be hashed as a name.
std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

RunResult run_main(GameFolder& game, const std::string& lua) {
  return moxtest::run_script(game, "db = mox.asset_db\n" + lua);
}

// Lua: ok, message of calling f with the arguments (a protected call that logs nothing).
const char* kErrorOf =
    "local function error_of(f, ...)\n"
    "  local ok, message = mox.pcall(f, ...)\n"
    "  return ok and 'no error' or message\n"
    "end\n";

// One name and extension is stored three times, under language numbers 0, 1 and 2, each with its
// own content, so a read that picks the wrong entry is visible. Number 0 is what a read without a
// language finds. Number 9 is deliberately left out of the language table.
fa::Manifest languages_manifest() {
  fa::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"strings/menu", "strings", 0, {{"all_1", "neutral"}}},
      {"strings/menu", "strings", 1, {{"all_1", "english"}}},
      {"strings/menu", "strings", 2, {{kPackage, "german"}}},
      {"strings/only_english", "strings", 1, {{"all_1", "only"}}},
      {"strings/lost", "strings", 9, {{"all_1", "number not in the table"}}},
  };
  return manifest;
}

}  // namespace

TEST(AssetDbTest, LanguagesMatchExactly) {
  GameFolder game;
  fa::write_assets(game.path(), languages_manifest());
  // There is no fallback in either direction: an asset that exists only in English is absent
  // without a language, and an unknown language does not yield the neutral copy. A language of
  // false and an options argument that is not a table both count as no language, whereas a number
  // or a table as the language raises.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "T.eq('no language', db.read_file('strings/menu', 'strings'), 'neutral')\n"
      "T.eq('english', db.read_file('strings/menu', 'strings', {language = 'english'}), 'english')\n"
      "T.eq('german', db.read_file('strings/menu', 'strings', {language = 'german'}), 'german')\n"
      "T.eq('raw language', db.read_file('strings/menu', 'strings', {language = '#" +
      hex(fa::idstring("german")) + "'}), 'german')\n"
      "T.eq('false is no language', db.read_file('strings/menu', 'strings', {language = false}), 'neutral')\n"
      "T.eq('options not a table', db.read_file('strings/menu', 'strings', 'english'), 'neutral')\n"
      "T.eq('only english, no language', db.has_file('strings/only_english', 'strings'), false)\n"
      "T.eq('only english, english', db.has_file('strings/only_english', 'strings', {language = 'english'}), true)\n"
      "T.eq('french absent', db.has_file('strings/menu', 'strings', {language = 'french'}), false)\n"
      "T.eq('missing number is unknown', db.read_file('strings/lost', 'strings', {language = 'unknown'}), 'number not in the table')\n"
      "T.eq('number option', error_of(db.has_file, 'strings/menu', 'strings', {language = 5}),\n"
      "     \"Invalid type 'number' to OBRX DB function opt 'options.language' - needed string\")\n"
      "T.eq('table option', error_of(db.read_file, 'strings/menu', 'strings', {language = {}}),\n"
      "     \"Invalid type 'table' to OBRX DB function opt 'options.language' - needed string\")\n");
  // A failed run stops the test here with both output streams, since the log checks that follow
  // would only add noise.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The bad options above raise into a protected call, so they must leave no fatal error in the
  // log.
  EXPECT_TRUE(messages_of(run.out, "FATAL ERROR").empty()) << run.out;
}

TEST(AssetDbTest, PackageEntriesAndAllBundlePrecedence) {
  GameFolder game;
  fa::Manifest manifest;
  // Different letters and lengths expose a wrong offset or length: reading p/second from 50 bytes
  // too early, for example, would bring in some of the a's.
  const std::string big(100, 'a'), middle(150, 'b'), last(77, 'c');
  manifest.assets = {
      {"p/first", "bin", 0, {{kPackage, big}}},
      {"p/empty", "bin", 0, {{kPackage, ""}}},
      {"p/second", "bin", 0, {{kPackage, middle}}},
      {"p/last", "bin", 0, {{kPackage, last}}},
      {"p/both", "bin", 0, {{kPackage, "package copy, longer"}, {"all_4", "all copy"}}},
      {"p/unnamed", "bin", 0, {}},
  };
  // p/both comes after p/last in the package: the last entry keeps running to the end.
  std::swap(manifest.assets[3], manifest.assets[4]);
  // After the swap the manifest order is first, empty, second, both, last, unnamed. So p/last is
  // the final entry with package data, and its 77 bytes have to be found by reading up to the end
  // of the bundle.
  fa::write_assets(game.path(), manifest);
  // The name ends like a header bundle but has no valid stem, so start-up has to skip it with a
  // warning and still load the others.
  game.write("assets/x_h.bundle", "not a header");
  // A zero-length entry must give an empty string, not nil. The unnamed asset separates the two
  // calls: has_file answers from the database alone, while read_file also needs a bundle header,
  // and the optional flag does not silence that error.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "T.eq('first', db.read_file('p/first', 'bin'), string.rep('a', 100))\n"
      "T.eq('zero length', db.read_file('p/empty', 'bin'), '')\n"
      "T.eq('second', db.read_file('p/second', 'bin'), string.rep('b', 150))\n"
      "T.eq('unknown length to the end', db.read_file('p/last', 'bin'), string.rep('c', 77))\n"
      "T.eq('all_h.bundle wins', db.read_file('p/both', 'bin'), 'all copy')\n"
      "T.eq('unnamed is in the database', db.has_file('p/unnamed', 'bin'), true)\n"
      "T.eq('unnamed cannot be read', error_of(db.read_file, 'p/unnamed', 'bin', {optional = true}),\n"
      "     'AssetDB: could not load asset " + hex(fa::idstring("p/unnamed")) + "." +
      hex(fa::idstring("bin")) + " - no bundle header names it')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // Comparing the whole list also fails the test on any warning besides this one.
  EXPECT_EQ(messages_of(run.out, "WARNING"),
            std::vector<std::string>{"Invalid bundle name 'x_h.bundle' - ignoring"});
  // The time differs from run to run, so only its form is checked. The count is 6 because it
  // follows the manifest entries: p/both counts once although two bundles hold it, and p/unnamed
  // counts although none does.
  const std::regex timing("Finished loading DB info: 6 files in [0-9]+ ms");
  auto logs = messages_of(run.out, "Log");
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [&](const std::string& line) { return std::regex_match(line, timing); }),
            1)
      << run.out;
}

// Checks where the line runs between a raw idstring and ordinary text that happens to start with
// the same sign.
TEST(AssetDbTest, NamesAsRawIdstringsOrHashedText) {
  GameFolder game;
  const uint64_t name = fa::idstring("units/box");
  fa::Manifest manifest;
  // The second and third names look like raw idstrings but have 4 and 17 digits, so they are
  // stored, and must be found, under the hash of their full text.
  manifest.assets = {
      {"units/box", "unit", 0, {{"all_1", "box"}}},
      {"#00ff", "unit", 0, {{"all_1", "short hash text"}}},
      {"#00000000000000ff0", "unit", 0, {{"all_1", "long hash text"}}},
      {"42", "unit", 0, {{"all_1", "number"}}},
  };
  fa::write_assets(game.path(), manifest);
  // A trailing ! means the digits are in reversed byte order: 0123456789abcdef! stands for
  // efcdab8967452301. Swapping the bytes here and letting the lookup swap them back must reach the
  // same asset. The text with seventeen digits is as long as this form, 18 characters, so length
  // alone cannot decide. A bad digit in either raw form raises instead of falling back to hashing.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "T.eq('raw', db.read_file('#" + hex(name) + "', '#" + hex(fa::idstring("unit")) + "'), 'box')\n"
      "T.eq('raw reversed', db.read_file('#" + hex(__builtin_bswap64(name)) + "!', 'unit'), 'box')\n"
      "T.eq('four digits are text', db.read_file('#00ff', 'unit'), 'short hash text')\n"
      "T.eq('seventeen digits are text', db.read_file('#00000000000000ff0', 'unit'), 'long hash text')\n"
      "T.eq('a number is its text', db.read_file(42, 'unit'), 'number')\n"
      "T.eq('letter case counts', db.has_file('Units/Box', 'unit'), false)\n"
      "T.eq('bad digit', error_of(db.has_file, '#000000000000000g', 'unit'),\n"
      "     \"Failed to parse raw idstring '#000000000000000g': parsing stopped at 'g'\")\n"
      "T.eq('bad digit with !', error_of(db.has_file, '#00000000000000g0!', 'unit'),\n"
      "     \"Failed to parse raw idstring '#00000000000000g0!': parsing stopped at 'g0!'\")\n"
      "T.match('name must be a string', error_of(db.read_file, {}, 'unit'), 'bad argument #1')\n"
      "T.match('ext must be given', error_of(db.has_file, 'units/box'), 'bad argument #2')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

TEST(AssetDbTest, MissingAssetsAndUnreadableBundles) {
  GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {{"gone", "bin", 0, {{"all_2", "bundle deleted"}}},
                     {"cut", "bin", 0, {{"all_3", "bundle cut short"}}}};
  fa::write_assets(game.path(), manifest);
  // Both bundles are damaged after the database and headers were written, so the index still names
  // the assets and the failure can only show when the data is read.
  std::filesystem::remove(game.at("assets/all_2.bundle"));
  // Five bytes cannot hold the 16 bytes of content, so the read hits the end of the file.
  std::filesystem::resize_file(game.at("assets/all_3.bundle"), 5);
  // Counting the results tells a returned nil from no value at all, and the option given as 1
  // shows that a true value other than true is accepted. The last check asks a second Lua state,
  // created at run time, for the same function.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "T.eq('optional', db.read_file('nothing', 'bin', {optional = true}), nil)\n"
      "T.eq('optional gives one value', select('#', db.read_file('nothing', 'bin', {optional = 1})), 1)\n"
      "T.eq('not found', error_of(db.read_file, 'nothing', 'bin'),\n"
      "     'AssetDB: could not load asset " + hex(fa::idstring("nothing")) + "." +
      hex(fa::idstring("bin")) + " - not found in database')\n"
      "T.eq('has_file', db.has_file('nothing', 'bin'), false)\n"
      "T.eq('deleted bundle', error_of(db.read_file, 'gone', 'bin'),\n"
      "     'Failed to read bundle: io error: No such file or directory')\n"
      "T.eq('short bundle', error_of(db.read_file, 'cut', 'bin'),\n"
      "     'Failed to read bundle: io error: unexpected end of file')\n"
      "local id = Engine.new_state()\n"
      "T.eq('every state has it', select(2, Engine.eval(id, 'return type(mox.asset_db.read_file)')), 'function')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// The index is read once, before any mod script runs, and only the bundle data files are read
// by each call: removing the database file changes nothing, and a bundle that could not be read
// is read by a later call once it is back.
TEST(AssetDbTest, IndexIsReadAtStartUpAndBundlesAtEachRead) {
  GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {{"a", "bin", 0, {{"all_1", "content"}}}};
  fa::write_assets(game.path(), manifest);
  // The failed read in the middle is what proves the point: it shows that the bundle is opened
  // again for each call, and the success after the second rename shows that the failure was not
  // remembered.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "T.eq('database file removed', os.remove('assets/bundle_db.blb'), true)\n"
      "T.eq('the index was built before', db.has_file('a', 'bin'), true)\n"
      "os.rename('assets/all_1.bundle', 'assets/away')\n"
      "T.eq('bundle gone', error_of(db.read_file, 'a', 'bin'),\n"
      "     'Failed to read bundle: io error: No such file or directory')\n"
      "os.rename('assets/away', 'assets/all_1.bundle')\n"
      "T.eq('read again once it is back', db.read_file('a', 'bin'), 'content')\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
}

// A database that cannot be read at start-up stays unavailable for the whole run, with the same
// reason, even once a good one is in place.
TEST(AssetDbTest, GameStartsWithoutItsDatabase) {
  GameFolder game;
  // The spare folder serves only to have the fixture writer produce a valid set of files, which
  // are then copied over selectively.
  GameFolder spare;
  fa::Manifest manifest;
  manifest.assets = {{"a", "b", 0, {{"all_1", "content"}}}};
  fa::write_assets(spare.path(), manifest);
  // The good database waits under another directory of the same game folder, where the script can
  // move it into place with a rename while the host is running.
  game.write("spare/bundle_db.blb", spare.read("assets/bundle_db.blb"));
  game.write("assets/all_h.bundle", spare.read("assets/all_h.bundle"));
  game.write("assets/all_1.bundle", spare.read("assets/all_1.bundle"));
  // The header and the data bundle are in place, so the database file is the one thing missing at
  // start-up.
  std::filesystem::remove(game.at("assets/bundle_db.blb"));
  // The order of the checks is part of the contract: a language of the wrong type is reported even
  // without a database, and the optional flag does not turn an unavailable database into nil.
  RunResult run = run_main(game, std::string(kErrorOf) +
      "local unavailable = 'AssetDB: bundle database unavailable (assets/bundle_db.blb: No such file or directory)'\n"
      "T.eq('read_file', error_of(db.read_file, 'a', 'b', {optional = true}), unavailable)\n"
      "T.eq('has_file', error_of(db.has_file, 'a', 'b'), unavailable)\n"
      "T.eq('still a type error first', error_of(db.has_file, 'a', 'b', {language = 1}),\n"
      "     \"Invalid type 'number' to OBRX DB function opt 'options.language' - needed string\")\n"
      "T.eq('a good database put in place', os.rename('spare/bundle_db.blb', 'assets/bundle_db.blb'), true)\n"
      "T.eq('is not read any more', error_of(db.read_file, 'a', 'b'), unavailable)\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_LUA_CHECKS(run);
  // The failure is logged once at start-up and the later calls add no further fatal errors,
  // because they raise to their caller.
  EXPECT_EQ(messages_of(run.out, "FATAL ERROR"),
            std::vector<std::string>{"Cannot load the bundle database, starting without it: "
                                     "assets/bundle_db.blb: No such file or directory"})
      << run.out;
}
