// ZIP extraction on real files: well-formed archives, and hostile ones that must be refused with
// a warning, without a crash, a large allocation or a write outside the destination.
#include "util/compression.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "file_owner.h"
#include "scratch.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using moxtest::read_file;
using moxtest::ZipEntry;
using moxtest::ZipWriter;
using vldhook::Util::DecompressData;
using vldhook::Util::ExtractZIPArchive;

namespace {

// Regular files below `root` with their contents, by path relative to `root`; links are
// neither followed nor listed.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Checked first because the recursive iterator throws when its root does not exist.
  if (!fs::exists(root)) return files;
  // With its default options the iterator does not descend into linked directories, so a link
  // placed by a test cannot pull outside files into the listing.
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (fs::is_regular_file(item.symlink_status()))
      files[item.path().lexically_relative(root).string()] = read_file(item);
  return files;
}

// Builds an honest entry; lying() starts from this and then overwrites single fields.
ZipEntry entry(const std::string& name, const std::string& contents, bool deflate = false) {
  ZipEntry e;
  e.name = name;
  e.contents = contents;
  e.deflate = deflate;
  return e;
}

// The step of 7 modulo 13 visits 13 letters from 'a' to 'm' before it repeats: offsets 0, 7, 1, 8
// give "ahbi". The text is the same on each run and compresses well, while a shifted or missing
// piece would still show up in a comparison.
std::string repeated(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += static_cast<char>('a' + (i * 7) % 13);
  return text;
}

// Every test works in a fresh folder below one working directory for the whole suite, where
// the logger puts its file.
class ExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folders.
    suite_ = fs::temp_directory_path() / ("moxzip-" + std::to_string(getpid()));
    fs::create_directories(suite_);
    // Must be read before the switch below, since TearDownTestSuite() returns to it.
    previous_ = fs::current_path();
    fs::current_path(suite_);
  }
  static void TearDownTestSuite() {
    // The process leaves the folder first, so that its working directory is not the one being
    // deleted.
    fs::current_path(previous_);
    fs::remove_all(suite_);
  }
  void SetUp() override {
    // The folder carries the running test's name, so each test of the suite gets its own, cleared
    // of anything an earlier run left there.
    root_ = suite_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    // Creates root_ as its parent too. The destination work/out is left out on purpose of this
    // step: a test that needs it beforehand makes it itself, otherwise the extraction has to.
    fs::create_directories(root_ / "work");
  }

  // Archive and destination both live in work/; nothing else may appear anywhere in root_.
  std::string archive() const { return (root_ / "work/archive.zip").string(); }
  std::string destination() const { return (root_ / "work/out").string(); }

  // Extracts the archive, keeping the warnings it logged.
  bool extract(const std::string& archive_path, const std::string& destination_path,
               const vldhook::Util::EntryFilter& skip = nullptr) {
    ::testing::internal::CaptureStdout();
    const bool result = ExtractZIPArchive(archive_path, destination_path, skip);
    std::fflush(stdout);
    output_ = ::testing::internal::GetCapturedStdout();
    warnings_.clear();
    std::istringstream lines(output_);
    for (std::string line; std::getline(lines, line);)
      if (line.find("WARNING: ") != std::string::npos) warnings_.push_back(line);
    return result;
  }
  bool extract_bytes(const std::string& bytes) {
    std::ofstream(archive(), std::ios::binary) << bytes;
    return extract(archive(), destination());
  }

  // Files written below the destination; fails the test if anything appeared outside it.
  std::map<std::string, std::string> written() const {
    // The scan starts at root_ rather than at the destination, so a file that landed beside
    // work/out is found as well. Only regular files count: empty directories and links have to be
    // checked separately by the tests that care.
    auto everything = files_below(root_);
    everything.erase("work/archive.zip");
    std::map<std::string, std::string> inside;
    for (const auto& [path, contents] : everything) {
      // The search from position 0 is a prefix test. It is an EXPECT because the ASSERT forms need
      // a function that returns void.
      EXPECT_EQ(path.rfind("work/out/", 0), 0u) << "written outside the destination: " << path;
      // 9 is the length of "work/out/": "work/out/sub/b.txt" is stored as "sub/b.txt".
      inside[path.substr(9)] = contents;
    }
    return inside;
  }

  // The whole of `part` has to occur within one logged warning; text spread over two lines does
  // not match.
  bool warned(const std::string& part) const {
    for (const std::string& line : warnings_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Static because the suite-wide setup and teardown are static and run without a test object.
  static fs::path suite_, previous_;
  fs::path root_;
  std::string output_;
  std::vector<std::string> warnings_;
};

fs::path ExtractTest::suite_;
fs::path ExtractTest::previous_;

// The mask can only be read through umask() by setting a new one, so it is set to 0 and put back
// at once. Files created between the two calls by another thread would get wider permissions.
mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Runs `body` in a child process and returns its result as the child's exit status (3 when it
// threw, 4 for std::bad_alloc, 100 + the signal when one ended it).
int run_in_child(const std::function<int()>& body) {
  // The child inherits a copy of the stdio buffer; without this flush, pending text would be
  // printed by both processes.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // The starting value is what remains when `body` throws something other than std::bad_alloc,
    // since the assignment then never happens.
    int status = 3;
    try {
      status = body();
    } catch (const std::bad_alloc&) {
      status = 4;
    } catch (...) {
    }
    std::fflush(stdout);
    // _exit() skips the exit handlers and static destructors, so the child does not run the
    // parent's cleanup or carry on with the remaining tests. It does not flush stdio either, hence
    // the flush before it.
    _exit(status);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by SIGSEGV, signal 11, gives 111, which the small results returned by the bodies
  // here cannot be confused with.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(ExtractTest, StoredAndDeflatedEntriesWithDirectories) {
  const std::string big = repeated(200000);
  ZipWriter zip;
  // Covers stored and deflated data, each also with empty contents, plus a directory entry and a
  // file whose parents have no entry of their own. The last contents need the explicit length 3:
  // built from the bare literal, the string would end at its first zero byte and be empty.
  zip.file("docs/", "")
      .file("docs/readme.txt", "stored text\n")
      .file("docs/big.bin", big, true)
      .file("deep/er/no_dir_entry.txt", "parents made on the way", true)
      .file("empty.txt", "")
      .file("empty_deflated.txt", "", true)
      .file("zero.bin", std::string("\0\1\0", 3));
  zip.save(archive());
  ASSERT_TRUE(extract(archive(), destination())) << output_;
  std::map<std::string, std::string> want{{"docs/readme.txt", "stored text\n"},
                                          {"docs/big.bin", big},
                                          {"deep/er/no_dir_entry.txt", "parents made on the way"},
                                          {"empty.txt", ""},
                                          {"empty_deflated.txt", ""},
                                          {"zero.bin", std::string("\0\1\0", 3)}};
  EXPECT_EQ(written(), want);
  // Checked on its own because written() lists files and would not notice a missing directory.
  EXPECT_TRUE(fs::is_directory(destination() + "/docs"));
  EXPECT_TRUE(warnings_.empty()) << output_;
  EXPECT_NE(output_.find("Log: "), std::string::npos);
  EXPECT_NE(output_.find("Extracting " + archive() + " to " + destination()), std::string::npos)
      << output_;
}

TEST_F(ExtractTest, ExtractingAgainstExistingFilesOverwritesThem) {
  ZipWriter zip;
  zip.file("a.txt", "archive a", true).file("sub/b.txt", "archive b");
  zip.save(archive());
  ASSERT_TRUE(extract(archive(), destination()));
  // A new file gets the usual default mode: with a umask of 022 this is 0644.
  EXPECT_EQ(fs::status(destination() + "/a.txt").permissions(), fs::perms(0666 & ~current_umask()));
  // The local text is longer than the archive's, so a replacement that wrote over the start
  // without dropping the rest would leave a visible tail.
  std::ofstream(destination() + "/a.txt") << "a much longer local edit that must not survive";
  std::ofstream(destination() + "/sub/b.txt") << "x";
  // 0751 has execute bits, which a newly created file with mode 0666 cannot get from any umask.
  // Finding it again afterwards shows the mode was carried over.
  fs::permissions(destination() + "/a.txt", fs::perms(0751));
  ASSERT_TRUE(extract(archive(), destination()));
  std::map<std::string, std::string> want{{"a.txt", "archive a"}, {"sub/b.txt", "archive b"}};
  EXPECT_EQ(written(), want);
  // The replacement keeps the permission bits of the file it replaced.
  EXPECT_EQ(fs::status(destination() + "/a.txt").permissions(), fs::perms(0751));
  // Nothing left beside them, such as a temporary.
  for (const auto& item : fs::directory_iterator(destination()))
    EXPECT_TRUE(item.path().filename() == "a.txt" || item.path().filename() == "sub") << item.path();
}

TEST_F(ExtractTest, AReplacedFileKeepsItsOwnerGroupAndModeBits) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give files to nobody:nogroup";
  const std::vector<moxtest::FileOwner> owners = {
      moxtest::nobody_with(04755), moxtest::nobody_with(02750), moxtest::nobody_with(01644),
      moxtest::nobody_with(06711)};
  ZipWriter zip;
  fs::create_directories(destination());
  for (size_t i = 0; i < owners.size(); ++i) {
    const std::string name = std::to_string(i) + ".bin";
    std::ofstream(destination() + "/" + name) << "old";
    ASSERT_TRUE(moxtest::give(destination() + "/" + name, owners[i]));
    zip.file(name, "new " + name, i % 2 == 1);
  }
  zip.save(archive());
  ASSERT_TRUE(extract(archive(), destination())) << output_;
  for (size_t i = 0; i < owners.size(); ++i) {
    const std::string name = std::to_string(i) + ".bin";
    EXPECT_EQ(read_file(destination() + "/" + name), "new " + name);
    EXPECT_EQ(moxtest::owner_of(destination() + "/" + name), owners[i]) << name;
  }
}

TEST_F(ExtractTest, NoRoomForATemporaryFileIsNamedAsSuch) {
  // /proc takes no new files, though root may write /proc/version itself.
  ZipWriter().file("version", "x").save(archive());
  EXPECT_FALSE(extract(archive(), "/proc"));
  EXPECT_TRUE(warned("ZIP archive " + archive() + ", entry version: cannot create a temporary "
                     "file beside /proc/version: No such file or directory"))
      << output_;
  EXPECT_TRUE(warned("Failed to extract file: /proc/version")) << output_;
}

TEST_F(ExtractTest, EmptyArchiveWritesNothingAndSucceeds) {
  // An archive without entries is valid, unlike the zero-length file in hostile_cases(), which
  // lacks even the central directory.
  ASSERT_TRUE(extract_bytes(ZipWriter().bytes())) << output_;
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(warnings_.empty()) << output_;
}

TEST_F(ExtractTest, MissingNestedDestinationIsCreated) {
  ZipWriter().file("x/y.txt", "y").save(archive());
  // None of these levels exists yet, not even work/out itself.
  const std::string nested = destination() + "/not/there/yet";
  ASSERT_TRUE(extract(archive(), nested));
  EXPECT_EQ(read_file(nested + "/x/y.txt"), "y");
}

TEST_F(ExtractTest, LeadingSlashStaysInsideTheDestination) {
  // The name is taken as relative: "/abs/inside.txt" becomes abs/inside.txt below the destination.
  ZipWriter().file("/abs/inside.txt", "kept in").save(archive());
  ASSERT_TRUE(extract(archive(), destination())) << output_;
  EXPECT_EQ(written(), (std::map<std::string, std::string>{{"abs/inside.txt", "kept in"}}));
}

TEST_F(ExtractTest, EntriesLeavingTheDestinationAreRefusedAndCountAsFailed) {
  // The names climb out at once, climb out after entering a folder, or resolve to the destination
  // itself, as "a/.." does. One uses a backslash as separator, and the last is a directory entry
  // instead of a file.
  const std::string names[] = {"../escape.txt", "a/../../escape.txt", "a/..",
                               "..",            "..\\escape.txt",     "sub/../../../escape.txt",
                               "../dir/"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "work/out");
    // The good entries on both sides show that a refused path fails the archive as a whole but
    // does not stop the entries after it.
    ZipWriter().file("before.txt", "1").file(name, "evil", true).file("after.txt", "2").save(archive());
    EXPECT_FALSE(extract(archive(), destination()));
    EXPECT_EQ(written(), (std::map<std::string, std::string>{{"before.txt", "1"}, {"after.txt", "2"}}));
    EXPECT_TRUE(warned("Failed to extract file: " + destination() + "/" + name)) << output_;
    EXPECT_TRUE(warned("ZIP archive " + archive() + ", entry " + name + ": the path leaves"))
        << output_;
    EXPECT_FALSE(fs::exists(root_ / "work/escape.txt"));
    // written() cannot see an empty directory, so the one that "../dir/" would create needs its
    // own check.
    EXPECT_FALSE(fs::exists(root_ / "work/dir"));
  }
}

// Entries the caller leaves out are neither written nor failures; one that would leave the
// destination fails the extraction all the same.
TEST_F(ExtractTest, SkippedEntriesAreNotWrittenUnlessTheyLeaveTheDestination) {
  const auto skip = [](const std::string& path) {
    return path.rfind("junk/", 0) == 0 || path == "notes.txt";
  };
  ZipWriter()
      .file("junk/", "")
      .file("junk/a.txt", "a", true)
      .file("mod/notes.txt", "kept: the whole path is matched")
      .file("notes.txt", "left out")
      .save(archive());
  EXPECT_TRUE(extract(archive(), destination(), skip)) << output_;
  EXPECT_EQ(written(), (std::map<std::string, std::string>{
                           {"mod/notes.txt", "kept: the whole path is matched"}}));
  EXPECT_FALSE(fs::exists(root_ / "work/out/junk")) << "not even the folder";

  fs::remove_all(root_ / "work/out");
  ZipWriter().file("mod/a.txt", "a").file("junk/../../escape.txt", "evil").save(archive());
  EXPECT_FALSE(extract(archive(), destination(), skip));
  EXPECT_TRUE(warned("entry junk/../../escape.txt: the path leaves")) << output_;
  EXPECT_FALSE(fs::exists(root_ / "work/escape.txt"));
}

TEST_F(ExtractTest, NameWithAZeroByteIsRefused) {
  // The system would see only "ok.txt": a different file than the archive names.
  const std::string name("ok.txt\0hidden", 13);
  // The length 13 counts both halves of six characters and the zero byte between them, so the full
  // name reaches the archive.
  ZipWriter().file(name, "evil").save(archive());
  EXPECT_FALSE(extract(archive(), destination()));
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(warned("ZIP archive " + archive() + ", entry ok.txt")) << output_;
  EXPECT_TRUE(warned("the name holds a zero byte; not written")) << output_;
  // Rules out that the entry was refused for its path, which would leave the zero-byte check
  // itself untested.
  EXPECT_FALSE(warned("leaves the destination")) << output_;
}

TEST_F(ExtractTest, FileThatCannotBeCreatedFailsButOthersAreWritten) {
  // A directory under the entry's name makes it impossible to put a file there.
  fs::create_directories(destination() + "/taken");
  ZipWriter().file("taken", "a directory is in the way").file("free.txt", "written").save(archive());
  EXPECT_FALSE(extract(archive(), destination()));
  EXPECT_EQ(written(), (std::map<std::string, std::string>{{"free.txt", "written"}}));
  EXPECT_TRUE(warned("Failed to extract file: " + destination() + "/taken")) << output_;
}

TEST_F(ExtractTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  // A file-size limit fails the writes as a full disk does.
  const std::string big = repeated(300000);
  // Both ways of producing the output must clean up after a failed write. The deflated entry is
  // small in the archive, but its 300000 bytes on disk exceed the limit all the same.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    fs::remove_all(destination());
    fs::create_directories(destination());
    std::ofstream(destination() + "/save.txt") << "the previous good save";
    fs::permissions(destination() + "/save.txt", fs::perms(0640));
    ZipWriter().file("save.txt", big, deflate).file("small.txt", "fits").save(archive());
    const std::string from = archive(), to = destination();
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privileges. The archive is saved before that, outside
    // the limit.
    const int status = run_in_child([&] {
      // 64 << 10 is 65536 bytes: far below the 300000 of save.txt, and ample for small.txt.
      rlimit limit{64 << 10, 64 << 10};
      // By default this signal ends the process when a write passes the limit. Ignored, it lets
      // the write return an error that the extraction can handle.
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &limit);
      ::testing::internal::CaptureStdout();
      const bool result = ExtractZIPArchive(from, to);
      const std::string out = ::testing::internal::GetCapturedStdout();
      // Exit status 1 means the extraction claimed success, 2 that it failed without naming
      // save.txt, and 0 that it failed as expected.
      if (result) return 1;
      return out.find("Failed to extract file: " + to + "/save.txt") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written(), (std::map<std::string, std::string>{{"save.txt", "the previous good save"},
                                                             {"small.txt", "fits"}}));
    EXPECT_EQ(fs::status(destination() + "/save.txt").permissions(), fs::perms(0640));
  }
}

TEST_F(ExtractTest, LinksBelowTheDestinationAreNeverFollowed) {
  // Each case: links placed in the destination, and the entry that would pass through them.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link (below out/), target
    std::string entry;
    std::string link;  // the part of the entry path the warning names
  };
  // A sibling of root_, not a folder below it; otherwise written() would report target.txt as a
  // file outside the destination.
  const fs::path outside = root_.string() + "-outside";
  // Used by the last case: even a link that stays within the destination is refused.
  const std::string inside = destination() + "/real";
  const Case cases[] = {
      {"directory link", {{"linked", outside.string()}}, "linked/evil.txt", "linked"},
      {"deeper directory link", {{"a/b", outside.string()}}, "a/b/c/evil.txt", "a/b"},
      {"directory entry through a link", {{"linked", outside.string()}}, "linked/made/", "linked"},
      {"file link", {{"victim.txt", (outside / "target.txt").string()}}, "victim.txt",
       "victim.txt"},
      {"file link deeper", {{"d/victim.txt", (outside / "target.txt").string()}}, "d/victim.txt",
       "d/victim.txt"},
      {"link to a directory inside", {{"alias", inside}}, "alias/x.txt", "alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(destination());
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(inside);
    std::ofstream(outside / "target.txt") << "outside, untouched";
    for (const auto& [link, target] : c.links) {
      // The link's parent has to exist first: "a/b" needs the folder "a", while for "linked" this
      // is the destination itself.
      fs::create_directories(fs::path(destination() + "/" + link).parent_path());
      fs::create_symlink(target, destination() + "/" + link);
    }
    ZipWriter zip;
    zip.file("before.txt", "1").file(c.entry, "evil", true).file("after.txt", "2").save(archive());
    using Files = std::map<std::string, std::string>;
    EXPECT_FALSE(extract(archive(), destination()));
    EXPECT_EQ(written(), (Files{{"before.txt", "1"}, {"after.txt", "2"}}));
    // Comparing the full listing catches both a new file and a changed target.txt.
    EXPECT_EQ(files_below(outside), (Files{{"target.txt", "outside, untouched"}}));
    EXPECT_TRUE(fs::is_empty(inside));
    EXPECT_TRUE(warned("ZIP archive " + archive() + ", entry " + c.entry +
                       ": the path passes through the symbolic link " + c.link))
        << output_;
    EXPECT_TRUE(warned("Failed to extract file: " + destination() + "/" + c.entry)) << output_;
    // The link must survive as a link. Replacing it with a regular file would also leave the
    // outside untouched, but is not what is expected.
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(destination() + "/" + link.first));
  }
  fs::remove_all(outside);
}

TEST_F(ExtractTest, TheDestinationItselfMayBeALink) {
  fs::create_directories(root_ / "work/real");
  // Only the path components below the destination are subject to the link rule; the destination
  // is the caller's own choice.
  fs::create_symlink(root_ / "work/real", destination());
  ZipWriter().file("sub/x.txt", "through the chosen link").save(archive());
  ASSERT_TRUE(extract(archive(), destination())) << output_;
  EXPECT_EQ(read_file(root_ / "work/real/sub/x.txt"), "through the chosen link");
}

// Archives as self-extractors and streaming writers make them: the entries are found through
// the end record and the central directory, and extracted as from any other archive.
TEST_F(ExtractTest, PrefixedArchivesAndDataDescriptorsAreRead) {
  using Descriptor = ZipEntry::Descriptor;
  const std::string big = repeated(100000);
  // A program in front, with bytes that look like the start of ZIP records.
  const std::string program = "#!/bin/sh\nexec unpack \"$0\"\n" + std::string("PK\3\4PK\1\2", 8) +
                              std::string(3000, '\x90');
  auto archive_of = [&](Descriptor descriptor) {
    ZipWriter zip;
    ZipEntry streamed = entry("d/big.bin", big, true);
    streamed.descriptor = descriptor;
    ZipEntry stored = entry("stored.txt", "kept as is");
    stored.descriptor = descriptor;
    zip.file("first.txt", "first").add(streamed).add(stored).file("d/", "").file("last.txt", "last", true);
    return zip;
  };
  using Files = std::map<std::string, std::string>;
  const Files all{{"first.txt", "first"}, {"d/big.bin", big}, {"stored.txt", "kept as is"},
                  {"last.txt", "last"}};
  struct Case {
    const char* what;
    std::string bytes;
    Files written;
  };
  const Case cases[] = {
      {"prefix, offsets from the archive's start", archive_of(Descriptor::kNone).prefix(program).bytes(), all},
      {"prefix, offsets from the file's start", archive_of(Descriptor::kNone).prefix(program, true).bytes(), all},
      {"descriptors with their signature", archive_of(Descriptor::kSigned).bytes(), all},
      {"descriptors without a signature", archive_of(Descriptor::kBare).bytes(), all},
      {"prefix and descriptors", archive_of(Descriptor::kSigned).prefix(program).bytes(), all},
      {"empty archive with a prefix", ZipWriter().prefix(program).bytes(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(destination());
    EXPECT_TRUE(extract_bytes(c.bytes)) << output_;
    EXPECT_EQ(written(), c.written);
    EXPECT_TRUE(warnings_.empty()) << output_;
  }
}

TEST_F(ExtractTest, MissingArchiveOrDestinationFails) {
  EXPECT_FALSE(extract(archive() + ".missing", destination()));
  EXPECT_TRUE(warned(archive() + ".missing")) << output_;
  EXPECT_NE(output_.find("Extracting "), std::string::npos);
  ZipWriter().file("x.txt", "x").save(archive());
  EXPECT_FALSE(extract(archive(), ""));
  EXPECT_TRUE(warned("no destination")) << output_;
  // The path exists and can be named, but holds no archive data.
  EXPECT_FALSE(extract(root_.string(), destination()));  // a directory, not an archive
  EXPECT_TRUE(written().empty());
}

// One hostile archive: its bytes, what must still be written, and what the warning says.
struct HostileCase {
  const char* what;
  // A function rather than a string, so that each archive is built only when its case runs.
  std::function<std::string()> bytes;
  std::map<std::string, std::string> written;
  std::string entry;   // the entry the warning names ("" when the header gives no name)
  std::string reason;  // part of the warning's text
};

ZipEntry lying(const std::string& name, const std::string& contents, bool deflate,
               const std::function<void(ZipEntry&)>& lie) {
  // The lie is applied last so that it overrides the honest values; fields it does not touch keep
  // them.
  ZipEntry e = entry(name, contents, deflate);
  lie(e);
  return e;
}

// An entry that leaves its sizes to a signed data descriptor.
ZipEntry streamed(const std::string& name, const std::string& contents) {
  ZipEntry e = entry(name, contents, true);
  e.descriptor = ZipEntry::Descriptor::kSigned;
  return e;
}

std::vector<HostileCase> hostile_cases() {
  const std::string text = repeated(1000);
  const std::map<std::string, std::string> good{{"good.txt", "fine"}};
  const std::map<std::string, std::string> both{{"good.txt", "fine"}, {"after.txt", "later"}};
  auto around = [](ZipEntry bad, bool after = true) {
    ZipWriter zip;
    zip.file("good.txt", "fine").add(std::move(bad));
    if (after) zip.file("after.txt", "later");
    return zip.bytes();
  };
  return {
      {"negative compressed size",
       [=] { return around(lying("bad", "x", false, [](ZipEntry& e) { e.compressed_size = 0x80000000u; })); },
       good, "bad", "2 GiB"},
      {"negative uncompressed size (ZIP64 marker)",
       [=] { return around(lying("bad", "x", true, [](ZipEntry& e) { e.uncompressed_size = 0xFFFFFFFFu; })); },
       good, "bad", "ZIP64"},
      {"name longer than 32767 bytes",
       [=] { return around(lying("bad", "x", false, [](ZipEntry& e) { e.name_length = 0x8000; })); },
       good, "", "32767"},
      {"data running past the end of the file",
       [=] { return around(lying("bad", "x", false, [](ZipEntry& e) { e.compressed_size = 0x7FFFFFF0u; })); },
       good, "bad", "past the end"},
      {"extra field running past the end of the file",
       [=] { return around(lying("bad", "x", false, [](ZipEntry& e) { e.extra = std::string(30000, 'e'); }), false).substr(0, 200); },
       good, "bad", "past the end"},
      {"declared size larger than the deflate data yields",
       [=] { return around(lying("bad", text, true, [](ZipEntry& e) { e.uncompressed_size = 1001; })); },
       both, "bad", "does not yield exactly 1001 bytes"},
      {"declared size smaller than the deflate data yields",
       [=] { return around(lying("bad", text, true, [](ZipEntry& e) { e.uncompressed_size = 999; })); },
       both, "bad", "does not yield exactly 999 bytes"},
      {"declared size no deflate data of that length can yield",
       [=] { return around(lying("bad", "abc", true, [](ZipEntry& e) { e.uncompressed_size = 0x7FFFFFFFu; })); },
       both, "bad", "damaged"},
      {"damaged deflate stream",
       [=] { return around(lying("bad", text, true, [](ZipEntry& e) { e.data = std::string(64, '\xff'); })); },
       both, "bad", "damaged"},
      {"deflate stream cut short",
       [=] { return around(lying("bad", text, true, [&](ZipEntry& e) { e.data = moxtest::raw_deflate(text).substr(0, 20); })); },
       both, "bad", "damaged"},
      {"sizes in a data descriptor, no central directory",
       [=] { ZipWriter zip; zip.file("good.txt", "fine").add(streamed("bad", text)).file("after.txt", "later"); return zip.bytes(false); },
       good, "bad", "sizes kept in a data descriptor after the data, and the central directory cannot give them: the file has no end record"},
      {"data descriptor that does not match the central directory",
       [=] { return around(lying("bad", text, true, [](ZipEntry& e) { e.descriptor = ZipEntry::Descriptor::kSigned; e.descriptor_bytes = std::string(16, '\0'); })); },
       good, "bad", "the data descriptor after the data does not match the central directory"},
      {"central directory naming another entry where a descriptor entry lies",
       [=] { std::string all = around(streamed("bad", text)); all.replace(all.rfind("bad"), 3, "bax"); return all; },
       good, "bad", "it names bax at this offset"},
      {"central directory without the descriptor entry",
       [=] { std::string all = around(streamed("bad", text)); const std::string central("PK\1\2", 4); const size_t at = all.find(central, all.find(central) + 4); all[at + 42] = 'x'; return all; },
       good, "bad", "it has no record of this entry"},
      {"descriptor entry whose central sizes are ZIP64's",
       [=] { return around(lying("bad", text, true, [](ZipEntry& e) { e.descriptor = ZipEntry::Descriptor::kSigned; e.compressed_size = 0xFFFFFFFFu; })); },
       good, "bad", "ZIP64"},
      {"prefix, and an end record whose directory lies outside the file",
       [] { std::string all = ZipWriter().prefix("junk").file("x", "x").bytes(); all[all.size() - 22 + 15] = '\x7f'; return all; },
       {}, "", "no ZIP entry header at offset 0, and the end record cannot say where the entries start: the central directory that the end record declares lies outside the file"},
      {"prefix, and an end record of a split archive",
       [] { std::string all = ZipWriter().prefix("junk").file("x", "x").bytes(); all[all.size() - 22 + 4] = 1; return all; },
       {}, "", "archives split over several files are not supported"},
      {"unsupported method",
       [=] { return around(lying("bad", text, false, [](ZipEntry& e) { e.method = 12; })); },
       both, "bad", "compression method 12"},
      {"encrypted entry",
       [=] { return around(lying("bad", text, false, [](ZipEntry& e) { e.flags = 0x0001; })); },
       both, "bad", "encrypted"},
      {"stored entry whose sizes differ",
       [=] { return around(lying("bad", text, false, [](ZipEntry& e) { e.uncompressed_size = 5000; })); },
       both, "bad", "stored entry declares 5000 bytes but holds 1000"},
      {"no central directory",
       [] { return ZipWriter().file("good.txt", "fine").bytes(false); },
       good, "", "central directory"},
      {"cut inside the second entry's data",
       [=] { std::string all = around(entry("bad", text)); return all.substr(0, all.find(text) + 10); },
       good, "bad", "past the end"},
      {"cut inside the second header",
       [] { std::string all = ZipWriter().file("good.txt", "fine").file("bad", "x").bytes(); return all.substr(0, 30 + 8 + 4 + 10); },
       good, "", "cut short"},
      {"not an archive at all",
       [] { return std::string("this is plain text, not an archive\n"); },
       {}, "", "no ZIP entry header at offset 0"},
      {"empty file",
       [] { return std::string(); },
       {}, "", "central directory"},
  };
}

TEST_F(ExtractTest, HostileArchivesAreRefusedWithAWarning) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    // The previous case's files must go, or they would pass for this one's.
    fs::remove_all(root_ / "work/out");
    EXPECT_FALSE(extract_bytes(c.bytes())) << output_;
    EXPECT_EQ(written(), c.written);
    // When the header yields no usable name, only the archive is named.
    const std::string named = "ZIP archive " + archive() + (c.entry.empty() ? "" : ", entry " + c.entry);
    EXPECT_TRUE(warned(named)) << output_;
    EXPECT_TRUE(warned(c.reason)) << output_;
    // An entry that fails halfway must not leave a partial file under its name.
    EXPECT_FALSE(fs::exists(destination() + "/bad"));
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs `body` in a child process whose address space is capped, so that an allocation sized by
// a lying header, or by a real entry held whole, fails there instead of passing unnoticed.
int run_with_memory_cap(const std::function<int()>& body, unsigned long long cap_bytes = 512ull << 20) {
  // Capturing by reference is fine because run_in_child() waits for the child before it returns.
  return run_in_child([&] {
    rlimit cap{cap_bytes, cap_bytes};
    // Set after the fork, so the cap binds the child alone. An allocation beyond it that ends in
    // an uncaught std::bad_alloc shows up as status 4.
    setrlimit(RLIMIT_AS, &cap);
    return body();
  });
}
#endif

TEST_F(ExtractTest, LyingSizesNeverCauseLargeAllocations) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#else
  // 4 MB of incompressible data, deflated: large enough that the ratio bound alone would still
  // allow the 2 GiB it declares.
  std::string noise(4u << 20, '\0');
  // A fixed seed gives the same noise on each run. The arithmetic wraps at 32 bits, and the top
  // byte is used because the low bits of such a generator repeat after short periods.
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  ZipWriter zip;
  // Three lies of nearly 2 GiB each: one backed by plenty of data, one by a few bytes, and one
  // about the compressed size, which runs past the end of the file.
  zip.add(lying("bomb", noise, true, [](ZipEntry& e) { e.uncompressed_size = 0x7FFFFFFFu; }))
      .add(lying("tiny", "abc", true, [](ZipEntry& e) { e.uncompressed_size = 0x7FFFFFFFu; }))
      .add(lying("past", "x", false, [](ZipEntry& e) { e.compressed_size = 0x7FFFFFFFu; }));
  zip.save(archive());
  const std::string from = archive(), to = destination();
  // Here 0 stands for a refused archive. Success gives 1, and an escaped std::bad_alloc or a crash
  // gives another value.
  EXPECT_EQ(run_with_memory_cap([&] { return ExtractZIPArchive(from, to) ? 1 : 0; }), 0);
#endif
}

TEST_F(ExtractTest, LargeEntryIsInflatedInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#else
  // A real 320 MiB entry (of zeros, so the archive stays small) under a 256 MiB address space:
  // it fits only if it goes to the file in pieces.
  constexpr uint64_t kSize = 320ull << 20;
  ZipWriter().file("before.txt", "1").add(moxtest::zeros_entry("zeros.bin", kSize)).save(archive());
  const std::string from = archive(), to = destination();
  // The opposite of the test above: the archive is valid, so 0 stands for success.
  EXPECT_EQ(run_with_memory_cap([&] { return ExtractZIPArchive(from, to) ? 0 : 1; }, 256ull << 20),
            0);
  const std::string file = destination() + "/zeros.bin";
  ASSERT_EQ(fs::file_size(file), kSize);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uint64_t nonzero = 0;
  // The loop ends after a read that comes up short. The size is exactly 320 chunks, so the read
  // after the last full one yields 0 bytes, and gcount() keeps the old buffer contents from being
  // counted again.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    nonzero += static_cast<uint64_t>(
        std::count_if(chunk.begin(), chunk.begin() + in.gcount(), [](char c) { return c != 0; }));
  }
  EXPECT_EQ(nonzero, 0u);
  // Frees the 320 MiB now instead of at the end of the suite.
  fs::remove(file);
#endif
}

TEST(DecompressDataTest, YieldsExactlyTheDeclaredBytesOrNothing) {
  const std::string text = repeated(70000);  // longer than the first output buffer
  const std::string packed = moxtest::raw_deflate(text);
  EXPECT_EQ(DecompressData(static_cast<int32_t>(text.size()), packed), text);
  // An empty result is still a result: a valid stream of no bytes gives an empty string, whereas
  // the empty input further down holds no stream at all and gives nothing.
  EXPECT_EQ(DecompressData(0, moxtest::raw_deflate("")), std::string());
  // Off by one in either direction is refused, so neither a truncated nor a padded text is
  // returned.
  EXPECT_FALSE(DecompressData(static_cast<int32_t>(text.size()) - 1, packed));
  EXPECT_FALSE(DecompressData(static_cast<int32_t>(text.size()) + 1, packed));
  EXPECT_FALSE(DecompressData(-1, packed));
  EXPECT_FALSE(DecompressData(0, ""));
  // Bytes after the end of the stream are left alone.
  EXPECT_EQ(DecompressData(static_cast<int32_t>(text.size()), packed + "trailing"), text);
}

}  // namespace
