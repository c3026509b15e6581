// moxtool mods on real game folders: what list and check say about the mods there, disabled.txt
// edited in place of a mod manager, and archives installed and mods removed without a mod's
// files ever being lost on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "example_support.h"
#include "tool_fixture.h"
#include "util/util.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using moxtest::GameFolder;
using moxtest::lines_of;
using moxtest::ZipWriter;
using moxtooltest::lines_starting;
using moxtooltest::run_tool;

namespace {

moxtest::RunResult mods(const GameFolder& game, std::vector<std::string> words) {
  words.insert(words.begin(), {"mods", "."});
  return run_tool(game, words);
}

void write_mod(const GameFolder& game, const std::string& id, const std::string& manifest) {
  game.write("mods/" + id + "/mod.txt", manifest);
  game.write("mods/" + id + "/main.lua", "-- " + id + "\n");
}

// Every entry of mods/, so that a test sees anything left behind.
std::set<std::string> mods_entries(const GameFolder& game) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(game.at("mods")))
    names.insert(entry.path().filename().string());
  return names;
}

bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST(MoxtoolModsTest, ListShowsEachModAndTheLoadOrder) {
  GameFolder game;
  game.write("mods/base/mod.txt", "name: not a mod\n");
  game.write("mods/logs/mod.txt", "");
  game.write("mods/settings/mod.txt", "");
  game.write("mods/notes/readme.txt", "a folder without mod.txt\n");
  write_mod(game, "core", "name: Core\nversion: 1.10\nid: other\n");
  write_mod(game, "updater", "# comment\n\nname: Updater\nversion: 2.0\ndepends: core >= 1.9\n");
  write_mod(game, "aaa", "depends: updater >= 1.2 < 3, core\n");
  write_mod(game, "Zed", "");                       // 'Z' comes before every lowercase letter
  write_mod(game, "bbb", "after: zzz, missing\n");  // after orders only when zzz loads
  write_mod(game, "zzz", "");
  write_mod(game, "off", "version: 1\n");
  game.write("mods/disabled.txt", "# switched off\noff\n");

  const auto run = mods(game, {"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "1 Zed \"Zed\" - on\n"
            "4 aaa \"aaa\" - on\n"
            "    needs updater >= 1.2 < 3: found 2.0, ok\n"
            "    needs core: found 1.10, ok\n"
            "6 bbb \"bbb\" - on\n"
            "    after: zzz, missing\n"
            "2 core \"Core\" 1.10 on\n"
            "- off \"off\" 1 off (disabled in mods/disabled.txt)\n"
            "3 updater \"Updater\" 2.0 on\n"
            "    needs core >= 1.9: found 1.10, ok\n"
            "5 zzz \"zzz\" - on\n"
            "load order: Zed, core, updater, aaa, zzz, bbb\n");

  const auto json = mods(game, {"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("{\"id\":\"off\",\"name\":\"off\",\"version\":\"1\",\"enabled\":false,"
                          "\"loads\":false,\"order\":null,\"depends\":[]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"depends\":[{\"id\":\"core\",\"constraints\":\">= 1.9\",\"found\":"
                          "\"1.10\",\"state\":\"ok\"}]"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("],\"order\":[\"Zed\",\"core\",\"updater\",\"aaa\",\"zzz\",\"bbb\"]}"),
            std::string::npos)
      << json.out;
}

// Versions compare part by part, as numbers where both parts are, else as text, a missing
// part being 0; each constraint of an entry must hold.
TEST(MoxtoolModsTest, VersionConstraints) {
  struct Case {
    std::string version, constraints, state;
  };
  const Case cases[] = {
      {"1.10", ">= 1.9", "ok"},
      {"1.10", "> 1.10.0", "too old"},
      {"1.10", "= 1.10.0", "ok"},
      {"1.2", "=1.2.0.0", "ok"},
      {"1.10", "< 1.10", "too new"},
      {"1.10", "<= 1.9", "too new"},
      {"1.5", ">= 1.2 < 2", "ok"},
      {"2.0", ">= 1.2 < 2", "too new"},
      {"1.1", ">= 1.2 < 2", "too old"},
      {"1.2.beta", "> 1.2.alpha", "ok"},
      {"1.2.beta", "< 1.2.1", "too new"},
      {"007", "= 7", "ok"},
      {"1.0", "= 1.1", "too old"},
      {"", ">= 1", "gives no version"},
      {"", "", "ok"},
  };
  for (const Case& c : cases) {
    GameFolder game;
    write_mod(game, "lib", c.version.empty() ? "" : "version: " + c.version + "\n");
    write_mod(game, "user", "depends: lib " + c.constraints + "\n");
    const auto run = mods(game, {"list", "--json"});
    const std::string found = c.version.empty() ? "null" : "\"" + c.version + "\"";
    const std::string entry = "\"found\":" + found + ",\"state\":\"" + c.state + "\"";
    EXPECT_NE(run.out.find(entry), std::string::npos)
        << "lib " << c.version << ", asked " << c.constraints << ": " << run.out;
  }
}

TEST(MoxtoolModsTest, EnableAndDisableEditDisabledTxt) {
  GameFolder game;
  write_mod(game, "core", "");
  write_mod(game, "user", "depends: core\n");
  write_mod(game, "off", "");
  const std::string original = "# mods I switched off\noff\n\n# trying without:\n  other  \n";
  game.write("mods/disabled.txt", original);
  // A hard link keeps the old file: the new one must be written aside and renamed over it.
  fs::create_hard_link(game.at("mods/disabled.txt"), game.at("before.txt"));

  auto run = mods(game, {"disable", "core"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(game.read("mods/disabled.txt"), original + "core\n");
  EXPECT_EQ(game.read("before.txt"), original) << "the file was rewritten in place";
  EXPECT_TRUE(has_line(run.out,
                       "note: these enabled mods need 'core' and do not load while it is "
                       "disabled: user"))
      << run.out;
  EXPECT_TRUE(has_line(mods(game, {"list"}).out, "- user \"user\" - on")) << "core is off";

  run = mods(game, {"enable", "off"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(game.read("mods/disabled.txt"),
            "# mods I switched off\n\n# trying without:\n  other  \ncore\n");
  run = mods(game, {"enable", "core"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(game.read("mods/disabled.txt"),
            "# mods I switched off\n\n# trying without:\n  other  \n");
  EXPECT_EQ(mods(game, {"enable", "core"}).out, "mod 'core' is already enabled\n");

  const std::set<std::string> entries = mods_entries(game);
  for (const char* word : {"enable", "disable"}) {
    for (const char* id : {"nothere", "base", "..", "x/../core"}) {
      run = mods(game, {word, id});
      EXPECT_EQ(run.status, 1) << word << " " << id;
      EXPECT_NE(run.err.find(std::string("'") + id + "'"), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(run.err.find("no mod"), std::string::npos) << "x/../core is refused as an id";
  EXPECT_NE(mods(game, {"disable", "nothere"}).err.find("no mod 'nothere' is installed"),
            std::string::npos);
  EXPECT_EQ(mods_entries(game), entries) << "nothing written for a refused id";
}

TEST(MoxtoolModsTest, InstallsOneModFromAnArchive) {
  GameFolder game;
  // mod.txt at the top: the id is the archive's name.
  ZipWriter()
      .file("mod.txt", "name: Journal\nversion: 1.0\n")
      .file("main.lua", "-- journal\n", true)
      .save(game.at("journal.ZIP"));
  const std::string digest = vldhook::Util::sha256(game.read("journal.ZIP"));
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto run = mods(game, {"install", "journal.ZIP", "--sha256", upper});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "installed mods/journal (Journal 1.0)\n");
  EXPECT_EQ(game.read("mods/journal/main.lua"), "-- journal\n");

  // One top folder holding mod.txt: the id is the folder's name.
  ZipWriter()
      .file("hello/", "")
      .file("hello/mod.txt", "depends: journal >= 2\n")
      .file("hello/lua/x.lua", "x")
      .save(game.at("download-1234.zip"));
  run = mods(game, {"install", "download-1234.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(game.read("mods/hello/lua/x.lua"), "x");
  EXPECT_TRUE(
      has_line(run.out, "note: mod 'hello' needs 'journal >= 2', and 'journal' is 1.0 (too old)"))
      << run.out;

  // An installed id stays unless --replace, which swaps the whole folder.
  ZipWriter().file("mod.txt", "version: 2.0\n").save(game.at("journal.zip"));
  run = mods(game, {"install", "journal.zip"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("mods/journal is already there; --replace replaces it"), std::string::npos)
      << run.err;
  EXPECT_EQ(game.read("mods/journal/mod.txt"), "name: Journal\nversion: 1.0\n");
  run = mods(game, {"install", "journal.zip", "--replace"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "replaced mods/journal (journal 2.0)\n");
  EXPECT_EQ(game.read("mods/journal/mod.txt"), "version: 2.0\n");
  EXPECT_FALSE(game.exists("mods/journal/main.lua")) << "the old folder's files went with it";
  EXPECT_EQ(mods_entries(game), (std::set<std::string>{"hello", "journal"}));
}

// Archives made on macOS: a __MACOSX/ top folder of resource forks and .DS_Store files beside
// the mod. Neither counts when finding the mod, and neither is extracted.
TEST(MoxtoolModsTest, InstallLeavesOutWhatMacosAdds) {
  GameFolder game;
  ZipWriter()
      .file("journal/", "")
      .file("journal/mod.txt", "name: Journal\n")
      .file("journal/.DS_Store", "view settings")
      .file("journal/lua/.DS_Store", "view settings")
      .file("journal/lua/x.lua", "x", true)
      .file(".DS_Store", "view settings")
      .file("__MACOSX/", "")
      .file("__MACOSX/._journal", "fork")
      .file("__MACOSX/journal/._mod.txt", "fork")
      .file("__MACOSX/journal/mod.txt", "a fork named like a mod")
      .save(game.at("download.zip"));
  auto run = mods(game, {"install", "download.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "installed mods/journal (Journal)\n");
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(game.at("mods")))
    files.insert(fs::relative(entry.path(), game.at("mods")).string());
  EXPECT_EQ(files, (std::set<std::string>{"journal", "journal/mod.txt", "journal/lua",
                                          "journal/lua/x.lua"}));

  // mod.txt at the top: the id is still the archive's name.
  ZipWriter()
      .file("mod.txt", "version: 1\n")
      .file(".DS_Store", "view settings")
      .file("__MACOSX/._mod.txt", "fork")
      .save(game.at("hello.zip"));
  run = mods(game, {"install", "hello.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(game.exists("mods/hello/.DS_Store"));
  EXPECT_FALSE(game.exists("mods/hello/__MACOSX"));
  EXPECT_EQ(mods_entries(game), (std::set<std::string>{"hello", "journal"}));
}

// Each refusal leaves mods/ exactly as it was: no temporary folder, nothing outside it.
TEST(MoxtoolModsTest, RefusedArchivesChangeNothing) {
  GameFolder game;
  write_mod(game, "journal", "version: 1.0\n");
  ZipWriter().file("mod.txt", "").save(game.at("ok.zip"));
  ZipWriter().file("a/mod.txt", "").file("b/mod.txt", "").save(game.at("two.zip"));
  ZipWriter().file("readme.txt", "").file("docs/x.txt", "").save(game.at("none.zip"));
  ZipWriter().file("a/mod.txt", "").file("notes.txt", "").save(game.at("beside.zip"));
  ZipWriter().file("mod.txt/", "").save(game.at("folder.zip"));
  ZipWriter().file("base/mod.txt", "").save(game.at("framework.zip"));
  ZipWriter().file("mod.txt", "").save(game.at("my mod (2).zip"));
  ZipWriter().file("__MACOSX/mod.txt", "").save(game.at("forks.zip"));
  ZipWriter()
      .file("a/mod.txt", "")
      .file("b/mod.txt", "")
      .file("__MACOSX/a/._mod.txt", "")
      .save(game.at("two-mac.zip"));
  // Left out or not, an entry that climbs out refuses the whole archive.
  ZipWriter().file("mod.txt", "").file("__MACOSX/../../escaped.txt", "x").save(game.at("climbs.zip"));
  // The entry that climbs out is refused by the extraction, and the install with it.
  ZipWriter()
      .file("mod.txt", "version: 9\n")
      .file("../../escaped.txt", "x")
      .save(game.at("journal.zip"));
  moxtest::ZipEntry damaged;
  damaged.name = "main.lua";
  damaged.contents = "-- damaged\n";
  damaged.deflate = true;
  damaged.data = std::string("\xff\xff\xff\xff", 4);  // no valid deflate stream
  ZipWriter().file("mod.txt", "").add(damaged).save(game.at("damaged.zip"));
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const Case cases[] = {
      {{"install", "ok.zip", "--sha256", std::string(64, 'a')},
       "ok.zip: its SHA-256 is " + vldhook::Util::sha256(game.read("ok.zip")) + ", not " +
           std::string(64, 'a') + " as given; nothing installed"},
      {{"install", "two.zip"}, "two.zip: holds 2 mods ('a', 'b'), not one"},
      {{"install", "two-mac.zip"}, "two-mac.zip: holds 2 mods ('a', 'b'), not one"},
      {{"install", "forks.zip"}, "forks.zip: holds no mod"},
      {{"install", "climbs.zip"}, "climbs.zip: cannot be extracted whole"},
      {{"install", "none.zip"},
       "none.zip: holds no mod: there is no mod.txt at its top or in a single top folder"},
      {{"install", "beside.zip"},
       "beside.zip: holds other files or folders beside its mod folder 'a'"},
      {{"install", "folder.zip"}, "folder.zip: mods/folder/mod.txt: Is a directory"},
      {{"install", "framework.zip"}, "'base' is a folder of the framework"},
      {{"install", "my mod (2).zip"}, "'my mod (2)' cannot be a mod's id"},
      {{"install", "journal.zip", "--replace"}, "journal.zip: cannot be extracted whole"},
      {{"install", "damaged.zip"}, "damaged.zip: cannot be extracted whole"},
      {{"install", "missing.zip"}, "missing.zip: no such file"},
  };
  const std::set<std::string> before = mods_entries(game);
  for (const Case& c : cases) {
    const auto run = mods(game, c.words);
    EXPECT_EQ(run.status, 1) << c.words[1];
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(mods_entries(game), before) << c.words[1];
  }
  EXPECT_EQ(game.read("mods/journal/mod.txt"), "version: 1.0\n") << "the old mod stays";
  EXPECT_EQ(game.read("mods/journal/main.lua"), "-- journal\n");
  EXPECT_FALSE(fs::exists(fs::path(game.path()).parent_path() / "escaped.txt"));
  EXPECT_FALSE(game.exists("escaped.txt"));
  EXPECT_EQ(mods(game, {"install", "ok.zip", "--sha256", "12ab"}).status, 2) << "not a digest";
}

// An install that was interrupted leaves folders no one takes for a mod; the next install
// removes them, and puts back a mod that a replacement had moved aside.
TEST(MoxtoolModsTest, InstallCleansUpAfterAnInterruptedRun) {
  GameFolder game;
  game.write("mods/.moxtool-new-a1b2c3/archive/mod.txt", "half extracted");
  game.write("mods/.moxtool-old-d4e5f6/journal/mod.txt", "version: 1.0\n");
  game.write("mods/.moxtool-old-d4e5f6/journal/main.lua", "-- journal\n");
  game.write("mods/.moxtool-old-aaaaaa/hello/mod.txt", "old hello\n");
  write_mod(game, "hello", "new hello\n");
  game.write("mods/.moxtool-gone-g7h8i9/removed/mod.txt", "");
  const auto listed = mods(game, {"list"});
  EXPECT_EQ(listed.out, "1 hello \"hello\" - on\nload order: hello\n") << "leftovers are not mods";

  ZipWriter().file("mod.txt", "").save(game.at("other.zip"));
  const auto run = mods(game, {"install", "other.zip"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run.out,
                       "note: put back mods/journal, which an interrupted install had moved aside"))
      << run.out;
  EXPECT_EQ(lines_starting(run.out, "note: removed mods/.moxtool-").size(), 4u) << run.out;
  EXPECT_EQ(mods_entries(game), (std::set<std::string>{"hello", "journal", "other"}));
  EXPECT_EQ(game.read("mods/journal/main.lua"), "-- journal\n");
  EXPECT_EQ(game.read("mods/hello/mod.txt"), "new hello\n") << "the newer one stays";
}

TEST(MoxtoolModsTest, RemoveRefusesWhileEnabledModsNeedIt) {
  GameFolder game;
  write_mod(game, "core", "");
  write_mod(game, "user", "depends: core >= 1\n");
  write_mod(game, "tool", "depends: core\n");
  write_mod(game, "idle", "depends: core\n");
  game.write("mods/disabled.txt", "idle\n");

  auto run = mods(game, {"remove", "core"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("enabled mods need 'core': tool, user (disable or remove them first, or "
                         "--force); nothing removed"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(game.exists("mods/core/main.lua"));

  run = mods(game, {"remove", "user"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "removed mods/user\n");
  run = mods(game, {"remove", "core", "--force"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has_line(run.out, "note: these enabled mods need 'core' and do not load now: tool"))
      << run.out;
  EXPECT_EQ(mods_entries(game), (std::set<std::string>{"disabled.txt", "idle", "tool"}));

  run = mods(game, {"remove", "core"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("no mod 'core' is installed"), std::string::npos) << run.err;
  EXPECT_EQ(mods(game, {"remove", "logs"}).status, 1);
}

TEST(MoxtoolModsTest, CheckNamesEachProblem) {
  GameFolder game;
  write_mod(game, "core", "version: 1.0\n");
  write_mod(game, "needs-missing", "depends: journal\n");
  write_mod(game, "needs-newer", "depends: core >= 1.2\n");
  write_mod(game, "needs-older", "depends: core < 1\n");
  write_mod(game, "needs-off", "depends: off\n");
  write_mod(game, "off", "");
  write_mod(game, "chained", "depends: needs-missing\n");
  write_mod(game, "ring-a", "depends: ring-b\n");
  write_mod(game, "ring-b", "depends: ring-a\n");
  write_mod(game, "rival", "conflicts: core < 2, nothere\n");
  write_mod(game, "broken", "depends: core >=\n");
  game.write("mods/unreadable/mod.txt/x", "");
  write_mod(game, "after-a", "after: after-b\n");
  write_mod(game, "after-b", "after: after-a\nversion 2\n");
  write_mod(game, "after-c", "after: after-b\n");  // after the circle, not on it
  game.write("mods/disabled.txt", "off\ngone\n");

  const auto run = mods(game, {"check", "--no-run"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> expected = {
      "problem: mod 'broken' does not load: mods/broken/mod.txt:1: depends entry 'core >=' is not "
      "an "
      "id with optional constraints such as '>= 1.2'",
      "problem: mod 'chained' needs 'needs-missing', which does not load",
      "problem: mod 'needs-missing' needs 'journal', which is not installed",
      "problem: mod 'needs-newer' needs 'core >= 1.2', and 'core' is 1.0 (too old)",
      "problem: mod 'needs-off' needs 'off', which is disabled",
      "problem: mod 'needs-older' needs 'core < 1', and 'core' is 1.0 (too new)",
      "problem: mod 'rival' conflicts with 'core 1.0', which is installed and enabled: 'rival' "
      "does "
      "not load",
      "problem: mod 'unreadable' does not load: mods/unreadable/mod.txt: Is a directory",
      "problem: mods depend on each other in a circle, none of them loads: ring-a -> ring-b -> "
      "ring-a",
      "problem: the after entries of these mods go round in a circle, so the one that closes it "
      "is ignored: after-a, after-b",
      "warning: mods/after-b/mod.txt:2: not a 'key: value' line, ignored",
      "warning: mods/disabled.txt names 'gone', which is not installed",
      "not checked: two mods replacing one asset: --no-run given",
      "10 problem(s); 4 mod(s) load, in this order: after-b, after-a, after-c, core",
  };
  EXPECT_EQ(lines_of(run.out), expected) << run.out;

  const auto json = mods(game, {"check", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(
      json.out.find("{\"mods\":[\"ring-a\",\"ring-b\"],\"message\":\"mods depend on each other"),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"mods\":[\"rival\",\"core\"],"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(",\"assets_checked\":false,\"assets_note\":\"there is no mods/base/ "
                          "(the mod framework), so the game loads no mods\",\"ok\":false}"),
            std::string::npos)
      << json.out;
}

TEST(MoxtoolModsTest, CheckPassesWhenEveryModLoads) {
  GameFolder game;
  moxtest::examples::install_framework(game);
  write_mod(game, "core", "version: 1.0\n");
  write_mod(game, "user", "depends: core >= 1\nconflicts: core > 1\n");
  write_mod(game, "old", "");
  write_mod(game, "new", "conflicts: old\n");
  game.write("mods/disabled.txt", "old\n");
  const auto run = mods(game, {"check"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "ok: 3 mod(s) load, in this order: core, new, user\n");
  EXPECT_EQ(
      mods(game, {"check", "--json"}).out,
      "{\"problems\":[],\"warnings\":[],\"order\":[\"core\",\"new\",\"user\"],"
      "\"assets_checked\":true,\"assets_note\":null,\"ok\":true}\n");
}

// Two mods replacing one asset, found by running the folder in the stand-in game: two Lua
// mods' files (and three), two Wren mods' hooks, and a hook against a Lua file, each named with the asset
// and the mod that wins; a mod alone on its asset is no problem.
TEST(MoxtoolModsTest, CheckFindsModsReplacingOneAsset) {
  GameFolder game;
  moxtest::examples::install_framework(game);
  auto lua_mod = [&](const std::string& id, const std::string& asset) {
    game.write("mods/" + id + "/mod.txt", "name: " + id + "\n");
    game.write("mods/" + id + "/main.lua",
               "local mod = ...\nmod.replace_asset('xml', '" + asset + "', 'file.xml')\n");
    game.write("mods/" + id + "/file.xml", "<" + id + "/>");
  };
  auto wren_mod = [&](const std::string& id, const std::string& asset) {
    game.write("mods/" + id + "/mod.txt", "name: " + id + "\n");
    game.write("mods/" + id + "/wren/main.wren",
               "import \"base/api/assets\" for Assets\n"
               "var hook = Assets.hook(\"" + asset + "\", \"xml\")\n"
               "if (hook != null) hook.plain_file = \"mods/" + id + "/file.xml\"\n");
    game.write("mods/" + id + "/file.xml", "<" + id + "/>");
  };
  lua_mod("easy", "settings/difficulty");
  lua_mod("hard", "settings/difficulty");
  lua_mod("insane", "settings/difficulty");
  lua_mod("dawn", "settings/sky");
  lua_mod("dusk", "settings/sky");
  wren_mod("blue", "settings/colours");
  wren_mod("red", "settings/colours");
  lua_mod("map", "settings/map");
  wren_mod("world", "settings/map");
  lua_mod("alone", "settings/alone");
  wren_mod("single", "settings/single");

  const auto run = mods(game, {"check"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines_of(run.out),
            (std::vector<std::string>{
                "problem: mods 'dawn' and 'dusk' both replace xml settings/sky: 'dusk' wins (it "
                "loads later)",
                "problem: mods 'easy', 'hard' and 'insane' all replace xml settings/difficulty: "
                "'insane' wins (it loads last)",
                "problem: mods 'blue' and 'red' both hook xml settings/colours: 'blue' keeps it "
                "(hooked first), 'red' gets none",
                "problem: mod 'world' hooks xml settings/map and mod 'map' replaces it from Lua: "
                "'world' wins (hooks are asked before files)",
                "4 problem(s); 11 mod(s) load, in this order: alone, blue, dawn, dusk, easy, "
                "hard, insane, map, red, single, world",
            }))
      << run.out;

  const auto json = mods(game, {"check", "--json"});
  EXPECT_EQ(json.status, 1);
  for (const char* problem :
       {"{\"mods\":[\"easy\",\"hard\",\"insane\"],\"message\":\"mods 'easy', 'hard' and "
        "'insane' all replace xml settings/difficulty: 'insane' wins (it loads last)\",\"asset\":"
        "\"xml settings/difficulty\",\"wins\":\"insane\"}",
        "{\"mods\":[\"blue\",\"red\"],\"message\":\"mods 'blue' and 'red' both hook xml "
        "settings/colours: 'blue' keeps it (hooked first), 'red' gets none\",\"asset\":\"xml "
        "settings/colours\",\"wins\":\"blue\"}",
        "{\"mods\":[\"world\",\"map\"],",
        "\"asset\":\"xml settings/map\",\"wins\":\"world\"}"})
    EXPECT_NE(json.out.find(problem), std::string::npos) << problem << "\n" << json.out;
  EXPECT_NE(json.out.find(",\"assets_checked\":true,\"assets_note\":null,\"ok\":false}"),
            std::string::npos)
      << json.out;
}

// When the game is not run, or its run fails, the output says the assets were not checked
// and never ends in "ok"; only a failed run is a failure of the check.
TEST(MoxtoolModsTest, CheckSaysWhenAssetsWereNotChecked) {
  GameFolder game;
  moxtest::examples::install_framework(game);
  write_mod(game, "core", "");
  write_mod(game, "user", "depends: core\n");
  const std::string order = "2 mod(s) load, in this order: core, user";
  const std::string unchecked = "no problem found, but not all was checked; " + order;
  auto check = [&](std::vector<std::string> words, int status, const std::string& note) {
    const auto run = mods(game, words);
    EXPECT_EQ(run.status, status) << run.out << run.err;
    EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                     "not checked: two mods replacing one asset: " + note,
                                     unchecked}))
        << run.out;
  };
  check({"check", "--no-run"}, 0, "--no-run given");
  // The folder's engine script ends the game at once with status 3.
  game.write("engine/main.lua", "Engine.quit(3)\n");
  check({"check"}, 1,
        "the game's run failed (status 3): 'moxtool test' shows why, --no-run skips the run");
  check({"check", "--no-run"}, 0, "--no-run given");
  fs::remove_all(game.at("mods/base"));
  check({"check"}, 0, "there is no mods/base/ (the mod framework), so the game loads no mods");
}

TEST(MoxtoolModsTest, CommandLine) {
  GameFolder game;
  EXPECT_EQ(run_tool(game, {"mods", "."}).status, 2);
  EXPECT_EQ(run_tool(game, {"mods", ".", "frobnicate"}).status, 2);
  EXPECT_EQ(run_tool(game, {"mods", ".", "list", "--force"}).status, 2);
  EXPECT_EQ(run_tool(game, {"mods", ".", "list", "--no-run"}).status, 2);
  EXPECT_EQ(run_tool(game, {"mods", ".", "enable"}).status, 2);
  const auto missing = run_tool(game, {"mods", "no-such-folder", "list"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-folder: not a folder"), std::string::npos) << missing.err;
  fs::remove_all(game.at("mods"));
  EXPECT_EQ(run_tool(game, {"mods", ".", "list"}).out, "load order: (none)\n");
}

// The tool reads a folder as the example framework does: on one folder of every kind of entry,
// the order it prints is the order in which the framework, run in the stand-in game, loads.
TEST(MoxtoolModsTest, ListAgreesWithTheFrameworksLoadOrder) {
  GameFolder game;
  moxtest::examples::install_framework(game);
  write_mod(game, "core", "version: 1.10\n");
  write_mod(game, "updater", "version: 2.0\ndepends: core >= 1.9\n");
  write_mod(game, "aaa", "depends: updater >= 1.2 < 3, core\n");
  write_mod(game, "too_old", "depends: core >= 2\n");
  write_mod(game, "no_version", "depends: plain >= 1\n");
  write_mod(game, "plain", "");
  write_mod(game, "malformed", "depends: core >=\n");
  write_mod(game, "after_a", "after: after_b, nowhere\n");
  write_mod(game, "after_b", "after: after_a\n");
  write_mod(game, "clash", "conflicts: core < 2\n");
  write_mod(game, "off", "version: 1\n");
  write_mod(game, "needs_off", "depends: off\n");
  write_mod(game, "after_off", "after: off\n");
  write_mod(game, "chained", "depends: too_old\n");
  game.write("mods/disabled.txt", "off\n");

  const auto run = mods(game, {"list"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto tool = lines_starting(run.out, "load order: ");
  ASSERT_EQ(tool.size(), 1u) << run.out;

  game.write_main("T.done()\n");
  moxtest::RunOptions options;
  options.frames = 1;
  const auto played = moxtest::run_host(game, options);
  ASSERT_EQ(played.status, 0) << played.out << played.err;
  std::string framework;
  for (const auto& message : moxtest::messages_of(played.out, "Lua")) {
    const auto at = message.find(" mods loaded, in this order: ");
    if (message.rfind("[base] ", 0) == 0 && at != std::string::npos)
      framework = message.substr(at + std::string(" mods loaded, in this order: ").size());
  }
  EXPECT_EQ(tool[0], "load order: " + framework) << run.out << played.out;
  EXPECT_NE(framework.find("core"), std::string::npos) << played.out;
}
