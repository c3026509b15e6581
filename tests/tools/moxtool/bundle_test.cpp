// moxtool bundle against the loader: the database entries of a game folder written by the
// asset fixture, and every extracted file compared with mox.asset_db.read_file in the game.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "asset_fixture.h"
#include "tool_fixture.h"

namespace fa = moxtest::assets;
using moxtest::GameFolder;
using moxtest::lines_of;
using moxtooltest::lua_string;
using moxtooltest::run_tool;

namespace {

// Sixteen hex digits, used both as a package name in the manifest and, with .bundle added, as the
// file name expected in the tool's output.
const std::string kPackage = "0123456789abcdef";

// The hash of a name as the tool prints it. Zero padding keeps it at 16 digits, which the file
// name pattern below relies on, and the buffer has one more place for the closing zero.
std::string hex(const std::string& text) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(fa::idstring(text)));
  return out;
}

// Six entries that cover the cases the tests need: one name in a neutral and two language
// variants, entries spread over two packages, content with a zero byte, and units/ghost, which is
// in the database but in no package. The third field is the language number, 0 for neutral. Order
// matters, since the tests index output lines by it and expect file id 5 for the ghost.
void write_game(GameFolder& game) {
  fa::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"strings/menu", "strings", 0, {{"all_1", "neutral"}}},
      {"strings/menu", "strings", 1, {{"all_1", "english"}}},
      {"strings/menu", "strings", 2, {{kPackage, "german"}}},
      {"units/box", "unit", 0, {{kPackage, std::string("box\0bytes", 9)}}},
      {"units/ghost", "unit", 0, {}},
      {"deep/path/x", "xml", 0, {{"all_1", "<x/>"}}},
  };
  fa::write_assets(game.path(), manifest);
  game.write("mods/base/base.lua", "");
}

// Lua that compares each extracted file with the loader's read of the same entry.
std::string compare_with_asset_db(const std::vector<std::string>& files) {
  static const std::regex form("out/(?:([0-9a-f]{16})/)?([0-9a-f]{16})\\.([0-9a-f]{16})");
  std::string lua =
      "local function read(name)\n"
      "  local f = assert(io.open(name, 'rb'))\n"
      "  local s = f:read('*a')\n"
      "  f:close()\n"
      "  return s\n"
      "end\n";
  for (const std::string& file : files) {
    std::smatch m;
    if (!std::regex_match(file, m, form)) {
      ADD_FAILURE() << "unexpected file " << file;
      continue;
    }
    const std::string options = m[1].matched ? ", {language = '#" + m[1].str() + "'}" : "";
    lua += "T.eq(" + lua_string(file) + ", read(" + lua_string(file) + "), mox.asset_db.read_file('#" +
           m[2].str() + "', '#" + m[3].str() + "'" + options + "))\n";
  }
  return lua + "T.finish()\n";
}

}  // namespace

TEST(MoxtoolBundleTest, ListShowsEveryEntry) {
  GameFolder game;
  write_game(game);
  const auto run = run_tool(game, {"bundle", "list", "."});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  const std::string menu = hex("strings/menu") + "." + hex("strings");
  // A line holds name and extension, language, package, offset and length. The prefix stops before
  // the offset, which the test leaves open, and the length is taken from the last space onwards.
  EXPECT_EQ(lines[0].rfind(menu + " - assets/all_1.bundle ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].rfind(' ')), " 7") << "the length of 'neutral'";
  EXPECT_EQ(lines[1].rfind(menu + " " + hex("english") + " assets/all_1.bundle ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(menu + " " + hex("german") + " assets/" + kPackage + ".bundle ", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3].rfind(hex("units/box") + "." + hex("unit") + " - assets/" + kPackage + ".bundle ", 0), 0u);
  EXPECT_EQ(lines[3].substr(lines[3].rfind(' ')), " end") << "the last of a package runs to its end";
  // The four dashes stand for language, package, offset and length, none of which the ghost has.
  // The JSON form below gives null for the same four.
  EXPECT_EQ(lines[4], hex("units/ghost") + "." + hex("unit") + " - - - -");
  const auto json = run_tool(game, {"bundle", "list", "--json", "."});
  ASSERT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("{\"file_id\":5,\"name\":\"" + hex("units/ghost") + "\",\"ext\":\"" + hex("unit") +
                          "\",\"language\":null,\"language_number\":0,\"bundle\":null,\"offset\":null,"
                          "\"length\":null}"),
            std::string::npos)
      << json.out;

  const auto find = run_tool(game, {"bundle", "find", ".", "strings/menu.strings", "units/none.unit"});
  // One missing name sets the status to 1, but the matches of the other name are still printed.
  EXPECT_EQ(find.status, 1) << "one name is not in the database";
  EXPECT_EQ(lines_of(find.out).size(), 3u) << "every language variant";
  EXPECT_EQ(find.err, "moxtool: bundle: units/none.unit: not found in the database\n");
  const auto german = run_tool(game, {"bundle", "find", "--language", "german", ".", "strings/menu.strings"});
  EXPECT_EQ(german.status, 0);
  EXPECT_EQ(german.out, lines[2] + "\n");
  // A raw hash and a plain extension can be mixed in one argument.
  const auto raw = run_tool(game, {"bundle", "find", ".", "#" + hex("units/box") + ".unit"});
  EXPECT_EQ(raw.out, lines[3] + "\n") << "raw names as mox.asset_db takes them";
}

TEST(MoxtoolBundleTest, ExtractingEverythingGivesWhatReadFileReads) {
  GameFolder game;
  write_game(game);
  const auto run = run_tool(game, {"bundle", "extract", ".", "--out", "out"});
  // The failing entry does not stop the run: the other five files are written and listed, and the
  // status is 1.
  EXPECT_EQ(run.status, 1) << "the ghost entry cannot be read";
  EXPECT_EQ(run.err, "moxtool: bundle: " + hex("units/ghost") + "." + hex("unit") +
                         ": no bundle header names it\n");
  const auto files = lines_of(run.out);
  ASSERT_EQ(files.size(), 5u) << run.out;
  // Files come in list order with the ghost left out, so index 1 is the English variant in its
  // language folder and index 3 is units/box.
  EXPECT_EQ(files[1], "out/" + hex("english") + "/" + hex("strings/menu") + "." + hex("strings"));
  EXPECT_EQ(game.read(files[3]), std::string("box\0bytes", 9));
  // The host run is the real comparison: the loader reads each entry itself and the script sets
  // that against the extracted bytes.
  game.write_main(compare_with_asset_db(files));
  const auto host = moxtest::run_host(game);
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  EXPECT_LUA_CHECKS(host);
}

TEST(MoxtoolBundleTest, ExtractingByName) {
  GameFolder game;
  write_game(game);
  const auto run = run_tool(game, {"bundle", "extract", "--json", ".", "strings/menu.strings",
                                   "deep/path/x.xml", "units/box.unit", "--out", "named"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(game.read("named/strings/menu.strings"), "neutral");
  EXPECT_EQ(game.read("named/deep/path/x.xml"), "<x/>");
  EXPECT_NE(run.out.find("\"path\":\"named/units/box.unit\",\"bytes\":9}"), std::string::npos) << run.out;
  const auto german = run_tool(game, {"bundle", "extract", ".", "strings/menu.strings", "--language",
                                      "german", "--out", "de"});
  ASSERT_EQ(german.status, 0) << german.err;
  EXPECT_EQ(german.out, "de/strings/menu.strings\n");
  game.write_main(
      "local f = assert(io.open('de/strings/menu.strings', 'rb'))\n"
      "T.eq('german', f:read('*a'), mox.asset_db.read_file('strings/menu', 'strings', {language = 'german'}))\n"
      "f:close()\n"
      "T.finish()\n");
  const auto host = moxtest::run_host(game);
  EXPECT_LUA_CHECKS(host);

  // Names stay inside the output folder; a missing asset is reported, the others written.
  const auto unsafe = run_tool(game, {"bundle", "extract", ".", "../escaped.unit", "/abs.unit",
                                      "units/none.unit", "units/box.unit", "--out", "safe"});
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.out, "safe/units/box.unit\n");
  EXPECT_EQ(unsafe.err,
            "moxtool: bundle: '../escaped.unit' is not a file name inside the output folder\n"
            "moxtool: bundle: '/abs.unit' is not a file name inside the output folder\n"
            "moxtool: bundle: units/none.unit: not found in the database\n");
  EXPECT_FALSE(game.exists("escaped.unit"));
}

// A link inside the output folder is never followed, whether it stands for a folder of the
// asset's path or for the file itself: its target keeps what it had, and the rest is written.
TEST(MoxtoolBundleTest, ExtractionNeverFollowsALinkInsideTheOutputFolder) {
  struct Case {
    const char* what;
    std::string link;     // below out/, pointing outside it
    bool to_folder;       // the link stands for a folder, else for a file
    std::vector<std::string> names;  // the assets asked for; none: every entry
  };
  const std::vector<Case> cases = {
      {"folder of a named asset", "strings", true, {"strings/menu.strings", "units/box.unit"}},
      {"deeper folder", "deep/path", true, {"deep/path/x.xml", "units/box.unit"}},
      {"the named file itself", "strings/menu.strings", false,
       {"strings/menu.strings", "units/box.unit"}},
      {"a language folder of everything", hex("english"), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GameFolder game;
    write_game(game);
    game.write("outside/victim", "kept");
    const std::string link = game.at("out/" + c.link);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink(game.at(c.to_folder ? "outside" : "outside/victim"), link);
    std::vector<std::string> words = {"bundle", "extract", "."};
    words.insert(words.end(), c.names.begin(), c.names.end());
    words.insert(words.end(), {"--out", "out"});
    const auto run = run_tool(game, words);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("out/" + c.link +
                           " is a symbolic link inside the output folder; not followed, nothing "
                           "written\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(game.read("outside/victim"), "kept");
    const std::filesystem::directory_iterator items(game.at("outside"));
    EXPECT_EQ(std::distance(begin(items), end(items)), 1) << "nothing written beside the victim";
    if (!c.names.empty()) {
      EXPECT_EQ(game.read("out/units/box.unit"), std::string("box\0bytes", 9));
    }
  }
}

TEST(MoxtoolBundleTest, AnUnreadableDatabaseIsOneError) {
  GameFolder game;
  game.write("assets/bundle_db.blb", "not a database");
  const auto run = run_tool(game, {"bundle", "list", "."});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // A damaged database must give a single message that names the file, with nothing on standard
  // output. The reason after the path is left open.
  ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("moxtool: bundle: ./assets/bundle_db.blb", 0), 0u) << run.err;
}
