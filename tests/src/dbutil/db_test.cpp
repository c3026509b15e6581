// The bundle index built from real files written by the fixture writer: languages and their
// chains, lengths from package headers, all_h.bundle precedence, header names, and the
// rejection of databases that break the format's rules.
#include "dbutil/DB.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "asset_fixture.h"
#include "game_folder.h"
#include "util/files.h"

namespace fa = moxtest::assets;
using mox::db::DatabaseError;
using mox::db::DieselDB;
using mox::db::DslFile;

namespace {

// The index logs as it builds; its log file goes to a temporary working directory.
class LogDirectory : public ::testing::Environment {
 public:
  // The environment is registered during static initialisation, so this runs once before the first
  // test. Relative log paths then resolve inside folder_, which must outlive the tests; googletest
  // owns the environment object.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

 private:
  moxtest::GameFolder folder_;
  std::filesystem::path previous_;
};
::testing::Environment* const kLogDirectory =
    ::testing::AddGlobalTestEnvironment(new LogDirectory);

// The langId expected for a record whose language number has no entry in the language table.
const uint64_t kUnknown = 0x11df684c9591b7e0ULL;
// Sixteen characters plus the nine of "_h.bundle" make the 25 that mark a package header. kOther
// has the same length, so both names are accepted.
const std::string kPackage = "0123456789abcdef";  // 16 characters
const std::string kOther = "fedcba9876543210";

fa::Asset asset(const std::string& name, const std::string& ext, uint32_t language,
                std::vector<fa::Copy> copies) {
  return fa::Asset{name, ext, language, std::move(copies)};
}

// Names are hashed exactly as given, so the lookup is case-sensitive. The result is null when no
// record has both the name and the extension.
const DslFile* find(const DieselDB& db, const std::string& name, const std::string& ext) {
  return db.Find(fa::idstring(name), fa::idstring(ext));
}

// The file must have a bundle, so callers check Found() first.
std::string contents(const DslFile& file) {
  std::ifstream in(file.bundle->path, std::ios::binary);
  // With exceptions on, a missing bundle file or a short read throws and fails the test instead of
  // returning partial contents.
  in.exceptions(std::ios::failbit | std::ios::badbit);
  const std::vector<uint8_t> bytes = file.ReadContents(in);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(BundleIndexTest, LanguagesAndTheirChain) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  // The table lists number 2 twice and the later entry wins, so records with language 2 must come
  // out as french, not german.
  manifest.languages = {{"german", 2}, {"english", 1}, {"french", 2}};  // 2 is replaced
  // The writer numbers files from 1 in this order: the three menu records get ids 1, 2 and 3, and
  // strings/lost gets 4.
  manifest.assets = {asset("strings/menu", "strings", 0, {}),
                     asset("strings/menu", "strings", 1, {}),
                     asset("strings/menu", "strings", 2, {}),
                     asset("strings/lost", "strings", 7, {})};
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  EXPECT_EQ(db.FileCount(), 4u);
  const DslFile* head = find(db, "strings/menu", "strings");
  ASSERT_NE(head, nullptr);
  // The newest record heads the chain, so walking it gives ids 3, 2, 1, which is french, english
  // and then the record without a language.
  EXPECT_EQ(head->fileId, 3u);
  EXPECT_EQ(head->langId, fa::idstring("french"));
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->langId, fa::idstring("english"));
  ASSERT_NE(head->next->next, nullptr);
  EXPECT_EQ(head->next->next->langId, 0u);
  EXPECT_EQ(head->next->next->language, 0u);
  EXPECT_EQ(head->next->next->next, nullptr);
  const DslFile* lost = find(db, "strings/lost", "strings");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->language, 7u);
  // A number missing from the table does not reject the database. The record keeps its 7 and gets
  // the unknown marker as its langId.
  EXPECT_EQ(lost->langId, kUnknown);
  EXPECT_EQ(find(db, "strings/menu", "unit"), nullptr);
  EXPECT_EQ(find(db, "Strings/Menu", "strings"), nullptr);
}

// Forty languages of one name, read between other files: a chain longer than the index sorts
// in place keeps file order all the same.
TEST(BundleIndexTest, ALongLanguageChainKeepsFileOrder) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  constexpr uint32_t kLanguages = 40;
  for (uint32_t n = 1; n <= kLanguages; ++n) {
    manifest.languages.emplace_back("lang" + std::to_string(n), n);
    // Two records are added per round, so other<n> has id 2n - 1 and long in language n has id 2n.
    // The chain's records are therefore never neighbours in the file.
    manifest.assets.push_back(asset("other" + std::to_string(n), "txt", 0, {}));
    manifest.assets.push_back(asset("long", "txt", n, {}));
  }
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  // Counts down along the chain, which must start at id 80 (language 40) and end at id 2 (language
  // 1).
  uint32_t expected = kLanguages;
  for (const DslFile* file = find(db, "long", "txt"); file != nullptr; file = file->next) {
    // Stops the walk before the unsigned counter could drop below zero, which also ends a chain
    // that loops.
    ASSERT_GT(expected, 0u) << "chain longer than the records";
    EXPECT_EQ(file->fileId, 2 * expected) << "chain out of file order";
    EXPECT_EQ(file->langId, fa::idstring("lang" + std::to_string(expected)));
    --expected;
  }
  EXPECT_EQ(expected, 0u) << "chain shorter than the records";
  for (uint32_t n = 1; n <= kLanguages; ++n) {
    const DslFile* other = find(db, "other" + std::to_string(n), "txt");
    ASSERT_NE(other, nullptr) << n;
    EXPECT_EQ(other->fileId, 2 * n - 1);
    EXPECT_EQ(other->next, nullptr);
  }
}

TEST(BundleIndexTest, PackageLengthsRunToTheNextOffsetAndTheLastToTheEnd) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  // Stored back to back in one package, the three assets start at 0, 100 and 250. A length is the
  // distance to the next offset: 100 - 0 for a and 250 - 100 for b.
  manifest.assets = {asset("a", "txt", 0, {{kPackage, std::string(100, 'a')}}),
                     asset("b", "txt", 0, {{kPackage, std::string(150, 'b')}}),
                     asset("c", "txt", 0, {{kPackage, std::string(40, 'c')}}),
                     asset("unnamed", "txt", 0, {})};
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  const DslFile* a = find(db, "a", "txt");
  const DslFile* b = find(db, "b", "txt");
  const DslFile* c = find(db, "c", "txt");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(a->length, 100u);
  EXPECT_EQ(b->offset, 100u);
  EXPECT_EQ(b->length, 150u);
  EXPECT_EQ(c->offset, 250u);
  // Nothing follows c, so its length stays unset, and ReadContents takes everything up to the end
  // of the bundle, here 40 bytes.
  EXPECT_FALSE(c->HasLength());
  ASSERT_TRUE(c->Found());
  EXPECT_EQ(c->bundle->path, game.path() + "/assets/" + kPackage + ".bundle");
  EXPECT_EQ(c->bundle->headerPath, game.path() + "/assets/" + kPackage + "_h.bundle");
  EXPECT_EQ(contents(*b), std::string(150, 'b'));
  EXPECT_EQ(contents(*c), std::string(40, 'c'));
  const DslFile* unnamed = find(db, "unnamed", "txt");
  ASSERT_NE(unnamed, nullptr);
  // An asset with no copy in any bundle is still indexed. Find returns it, so a non-null result
  // alone does not mean that there are contents to read.
  EXPECT_FALSE(unnamed->Found());
  EXPECT_EQ(unnamed->offset, DslFile::kUnknown);
}

TEST(BundleIndexTest, AllBundleWinsOverPackagesAndGivesItsLength) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {asset("shared", "txt", 0, {{"all_3", "from all"}, {kPackage, "from package"}}),
                     asset("only", "txt", 0, {{"all_12", "twelve"}})};
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  const DslFile* shared = find(db, "shared", "txt");
  ASSERT_TRUE(shared && shared->Found());
  EXPECT_EQ(shared->bundle->path, game.path() + "/assets/all_3.bundle");
  // The numbered all bundles share one header file, so headerPath does not follow from path the
  // way it does for packages.
  EXPECT_EQ(shared->bundle->headerPath, game.path() + "/assets/all_h.bundle");
  // The only asset in all_3 still has a length, the 8 characters of "from all", where the last
  // asset of a package would have none.
  EXPECT_EQ(shared->length, 8u);
  EXPECT_EQ(contents(*shared), "from all");
  const DslFile* only = find(db, "only", "txt");
  ASSERT_TRUE(only && only->Found());
  EXPECT_EQ(only->bundle->path, game.path() + "/assets/all_12.bundle");
  EXPECT_EQ(contents(*only), "twelve");
}

TEST(BundleIndexTest, ThePackageListedLastWins) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {asset("twice", "txt", 0, {{kPackage, "one"}, {kOther, "two"}})};
  fa::write_assets(game.path(), manifest);
  // Which package is listed last depends on the file system, so the test takes the order from a
  // directory listing and derives the expected winner from it instead of fixing a name.
  std::string last;
  for (const std::string& name : vldhook::Util::GetDirectoryContents(game.at("assets"), false))
    if (name == kPackage + "_h.bundle" || name == kOther + "_h.bundle") last = name;
  DieselDB db(game.path());
  const DslFile* twice = find(db, "twice", "txt");
  ASSERT_TRUE(twice && twice->Found());
  EXPECT_EQ(twice->bundle->headerPath, game.path() + "/assets/" + last);
  // The first 16 characters of the header name identify the package, and with it which of the two
  // contents must come back.
  EXPECT_EQ(contents(*twice), last.substr(0, 16) == kPackage ? "one" : "two");
}

TEST(BundleIndexTest, OnlyHeaderNamesOf25CharactersArePackages) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {asset("a", "txt", 0, {{"all_1", "a"}})};
  fa::write_assets(game.path(), manifest);
  // Garbage in each of these would break the build if it were read as a package header.
  for (const char* name : {"x_h.bundle", "_h.bundle", "abcdefghijklmnopq_h.bundle",
                           "0123456789abcdef_h.bundlex", "0123456789abcdef.bundle"})
    game.write(std::string("assets/") + name, "garbage");
  // This name has the right length and ending but belongs to a directory, so the name alone must
  // not be enough for it to be opened as a header.
  std::filesystem::create_directories(game.at("assets/" + kOther + "_h.bundle"));
  DieselDB db(game.path());
  ASSERT_NE(find(db, "a", "txt"), nullptr);
  EXPECT_EQ(contents(*find(db, "a", "txt")), "a");
}

TEST(BundleIndexTest, ReadContentsPastTheEndOfTheBundleFails) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {asset("a", "txt", 0, {{"all_1", "0123456789"}})};
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  const DslFile* a = find(db, "a", "txt");
  ASSERT_TRUE(a && a->Found());
  // The index was built while the bundle held 10 bytes. Cutting it to 4 afterwards makes the
  // recorded range longer than the file.
  std::filesystem::resize_file(a->bundle->path, a->offset + 4);
  std::ifstream quiet(a->bundle->path, std::ios::binary);
  // The four bytes still there are not returned: a short read gives an empty result and sets the
  // stream's fail state. An empty vector alone could also be an empty asset, so callers need the
  // stream state as well.
  EXPECT_TRUE(a->ReadContents(quiet).empty());
  EXPECT_TRUE(quiet.fail());
  std::ifstream raising(a->bundle->path, std::ios::binary);
  // ReadContents leaves error handling to the stream it is given, so a caller that turns on
  // failbit exceptions gets a throw instead of an empty result.
  raising.exceptions(std::ios::failbit);
  EXPECT_THROW(a->ReadContents(raising), std::ios_base::failure);
}

TEST(BundleIndexTest, BrokenDatabasesAreRejectedNamingFileAndRule) {
  const uint64_t name = fa::idstring("n"), ext = fa::idstring("e");
  const std::string db_file = "assets/bundle_db.blb";
  const std::string all_file = "assets/all_h.bundle";
  // One record with a chosen id. With a single record the valid range is 1..1, so both 0 and 2
  // fall outside it.
  auto one_file = [&](uint32_t id) { return fa::database_bytes({}, {{ext, name, 0, id}}); };
  // Repeats are judged by language hash, not by number: numbers 1 and 2 that both name "en" clash,
  // and so do 7 and 8, which are both unknown. The repeated-id case uses two different languages,
  // so that the id is the only clash.
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    std::string message;  // expected after "<folder>/"
  } cases[] = {
      {"zero_1", db_file, fa::database_bytes({}, {{ext, name, 0, 1, 5, 0}}),
       db_file + ": file id 1: zero_1 and zero_2 must be 0"},
      {"zero_2", db_file, fa::database_bytes({}, {{ext, name, 0, 1, 0, 5}}),
       db_file + ": file id 1: zero_1 and zero_2 must be 0"},
      {"id 0", db_file, one_file(0), db_file + ": file id 0 is outside 1..1"},
      {"id too big", db_file, one_file(2), db_file + ": file id 2 is outside 1..1"},
      {"same id twice", db_file, fa::database_bytes({}, {{ext, name, 0, 1}, {ext, name, 3, 1}}),
       db_file + ": file id 1 is used by two records"},
      {"same language twice", db_file,
       fa::database_bytes({{fa::idstring("en"), 1}},
                          {{ext, name, 1, 1}, {ext, name, 0, 2}, {ext, name, 1, 3}}),
       db_file + ": file id 3 repeats the name, ext and language of file id 1"},
      {"one language under two numbers", db_file,
       fa::database_bytes({{fa::idstring("en"), 1}, {fa::idstring("en"), 2}},
                          {{ext, name, 2, 1}, {ext, name, 1, 2}}),
       db_file + ": file id 2 repeats the name, ext and language of file id 1"},
      {"two unknown language numbers", db_file,
       fa::database_bytes({{fa::idstring("en"), 1}}, {{ext, name, 7, 1}, {ext, name, 8, 2}}),
       db_file + ": file id 2 repeats the name, ext and language of file id 1"},
      {"count past the end", db_file, fa::database_bytes({}, {}).substr(0, 48) +
           std::string("\x01\0\0\0\0\0\0\0\x48\0\0\0\0\0\0\0", 16) + std::string(8, '\0'),
       db_file + ": the record list at byte 48: 1 records of 32 bytes run past the end of the file"},
      {"too short", db_file, std::string(20, '\0'),
       db_file + ": too short for the record list header at byte 8"},
      {"zero", all_file, fa::all_header_bytes({{1, {}, 7, 1}}), all_file + ": bundle record 0: zero must be 0"},
      {"one", all_file, fa::all_header_bytes({{1, {}, 0, 2}}), all_file + ": bundle record 0: one must be 1"},
      {"item id", all_file, fa::all_header_bytes({{1, {{9, 0, 1}}}}), all_file + ": file id 9 is outside 1..0"},
      {"package id", "assets/" + kPackage + "_h.bundle", fa::package_header_bytes({{4, 0}}),
       "assets/" + kPackage + "_h.bundle: file id 4 is outside 1..0"},
  };
  // A new folder already holds a valid database and all_h.bundle, and each case replaces or adds
  // one file. The header cases run against a database with no files, which is why their range
  // reads 1..0.
  for (const auto& c : cases) {
    moxtest::GameFolder game;
    game.write(c.file, c.bytes);
    try {
      DieselDB db(game.path());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const DatabaseError& e) {
      // The full text is compared, path included. An exception of another type is not caught here
      // and fails the test.
      EXPECT_EQ(e.what(), game.path() + "/" + c.message) << c.what;
    }
  }
}

// The header files are read ahead of the index: one that cannot be read still fails the build
// with its own name and the system's reason.
TEST(BundleIndexTest, AnUnreadablePackageHeaderIsRejectedWithTheSystemsReason) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets = {asset("a", "txt", 0, {{kPackage, "a"}})};
  fa::write_assets(game.path(), manifest);
  const std::string dangling = game.at("assets/" + kOther + "_h.bundle");
  // The link is listed in the directory, and its name has the length of a package header, but its
  // target does not exist. Opening it therefore fails even for a user whom file permissions would
  // not stop.
  std::filesystem::create_symlink(game.at("assets/nowhere"), dangling);
  try {
    DieselDB db(game.path());
    ADD_FAILURE() << "a dangling header accepted";
  } catch (const DatabaseError& e) {
    // The message names the link as it was listed, not the target that is absent.
    EXPECT_EQ(e.what(), dangling + ": No such file or directory");
  }
}

TEST(BundleIndexTest, MissingFilesAreRejectedWithTheSystemsReason) {
  for (const char* file : {"assets/bundle_db.blb", "assets/all_h.bundle"}) {
    moxtest::GameFolder game;
    // The folder starts with both files in place, so removing one leaves its absence as the single
    // reason for the failure.
    std::filesystem::remove(game.at(file));
    try {
      DieselDB db(game.path());
      ADD_FAILURE() << file << " missing but accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.what(), game.at(file) + ": No such file or directory");
    }
  }
}

// A game-sized table is indexed by several threads, each taking a share of the records and
// then a range of the keys: the result is the index one pass in file order builds. Every name
// has three languages read a third of the table apart, so each chain crosses the shares.
TEST(BundleIndexTest, AGameSizedIndexIsTheOneASinglePassBuilds) {
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  // Three rounds of 40000 names plus 30000 singles give 150000 records. The three records of one
  // name lie 40000 ids apart.
  constexpr uint32_t kNames = 40000, kSingles = 30000;
  for (uint32_t language = 0; language < 3; ++language)
    for (uint32_t n = 0; n < kNames; ++n)
      manifest.assets.push_back(asset("name" + std::to_string(n), "txt", language, {}));
  for (uint32_t n = 0; n < kSingles; ++n)
    manifest.assets.push_back(asset("single" + std::to_string(n), "txt", 0, {}));
  fa::write_assets(game.path(), manifest);
  DieselDB db(game.path());
  ASSERT_EQ(db.FileCount(), size_t{3 * kNames + kSingles});
  for (uint32_t n = 0; n < kNames; ++n) {
    const DslFile* file = find(db, "name" + std::to_string(n), "txt");
    // The test and decrement in the condition make the body see 2, 1, 0, matching a chain that
    // runs from the latest record to the earliest.
    for (uint32_t language = 3; language-- > 0; file = file->next) {
      ASSERT_NE(file, nullptr) << n;
      // For name5 the chain must read 80006, 40006, 6. ASSERT ends the test at the first mismatch,
      // so one indexing error does not print thousands of failures.
      ASSERT_EQ(file->fileId, language * kNames + n + 1) << n;
      ASSERT_EQ(file->language, language) << n;
    }
    ASSERT_EQ(file, nullptr) << n;
  }
  for (uint32_t n = 0; n < kSingles; ++n) {
    const DslFile* file = find(db, "single" + std::to_string(n), "txt");
    ASSERT_NE(file, nullptr) << n;
    ASSERT_EQ(file->fileId, 3 * kNames + n + 1);
    ASSERT_EQ(file->next, nullptr);
  }
  // The first number past the ones written, so a lookup in a full table must still report a
  // missing name.
  EXPECT_EQ(find(db, "name" + std::to_string(kNames), "txt"), nullptr);
  EXPECT_EQ(find(db, "name0", "bin"), nullptr);
}

// Two keys that repeat a language, one among the smallest names and one among the largest
// (different threads sort them): the build fails on the first repeat in file order.
TEST(BundleIndexTest, ARepeatedLanguageInAGameSizedTableFailsOnTheFirstInFileOrder) {
  std::string low, high;
  // Hashes cannot be chosen, so names are tried until one falls in the lowest sixteenth of the
  // 64-bit range and one in the highest. About one name in sixteen fits each end, so the search is
  // short.
  for (uint32_t n = 0; low.empty() || high.empty(); ++n) {
    const std::string name = "twice" + std::to_string(n);
    const uint64_t hash = fa::idstring(name);
    if (low.empty() && hash < (uint64_t{1} << 60)) low = name;
    if (high.empty() && hash > ~uint64_t{0} - (uint64_t{1} << 60)) high = name;
  }
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.languages = {{"english", 1}};
  // The fillers take ids 1 to 150000. The four records after them are high 150001, low 150002,
  // high 150003 and low 150004.
  for (uint32_t n = 0; n < 150000; ++n)
    manifest.assets.push_back(asset("filler" + std::to_string(n), "txt", 0, {}));
  // The high name's repeat is read first, though the low name comes first in key order.
  for (const std::string& name : {high, low, high, low})
    manifest.assets.push_back(asset(name, "txt", 1, {}));
  fa::write_assets(game.path(), manifest);
  try {
    DieselDB db(game.path());
    ADD_FAILURE() << "accepted";
  } catch (const DatabaseError& e) {
    // Id 150003 is the first repeat met in file order. A build that reported the first repeat by
    // key would name 150004 and 150002 instead, so the threads' findings must be compared by file
    // id before one is reported.
    EXPECT_EQ(e.what(), game.path() + "/assets/bundle_db.blb: file id 150003 repeats the name, "
                        "ext and language of file id 150001");
  }
}
