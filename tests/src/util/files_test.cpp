// vldhook::Util against real files: listings with links, tree removal that never follows a
// link, directory chains, whole-file reads and their errors.
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "scratch.h"

namespace fs = std::filesystem;
namespace util = vldhook::Util;

namespace {

// Runs each test inside a fresh temporary directory, so relative paths land there.
class FilesTest : public ::testing::Test {
 protected:
  static void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path().empty() ? "." : file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  moxtest::ScratchWorkdir work_{"moxfiles"};
  fs::path root_ = work_.path();
};

// Directory entries come in no fixed order, so listings are sorted before they are compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, ListingsSplitDirectoriesFromEverythingElseFollowingLinks) {
  fs::create_directories("d/a");
  fs::create_directories("d/b");
  fs::create_directories("outside");
  write("d/f.txt", "x");
  // A relative link target is resolved from the link's own directory: from d, "../outside" is the
  // directory made above.
  fs::create_directory_symlink("../outside", "d/link_to_dir");
  fs::create_symlink("missing", "d/dangling");
  fs::create_symlink("f.txt", "d/link_to_file");
  // A pipe is neither a directory nor a regular file and has to land in the second listing.
  ASSERT_EQ(mkfifo("d/pipe", 0600), 0);

  // The flag picks one half of the entries. Directories include "." and ".." and links that lead
  // to a directory; a dangling link leads nowhere, so it goes with the files.
  EXPECT_EQ(sorted(util::GetDirectoryContents("d", true)),
            (std::vector<std::string>{".", "..", "a", "b", "link_to_dir"}));
  EXPECT_EQ(sorted(util::GetDirectoryContents("d", false)),
            (std::vector<std::string>{"dangling", "f.txt", "link_to_file", "pipe"}));
  // A missing directory, or a file given as one, yields an empty list and no exception.
  EXPECT_TRUE(util::GetDirectoryContents("no_such_dir", true).empty());
  EXPECT_TRUE(util::GetDirectoryContents("d/f.txt", false).empty());
}

TEST_F(FilesTest, FileTypesAndLinkChecks) {
  fs::create_directories("dir");
  write("file", "");
  fs::create_directory_symlink("dir", "dirlink");
  fs::create_symlink("nothing", "dangling");
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  // The type is that of the link's target, while IsSymlink looks at the link itself. So "dangling"
  // has type FT_NONE and is still a link, and "dirlink" is both a directory and a link. FT_FILE
  // also covers pipes and devices.
  struct Case {
    const char* path;
    int type;
    bool directory, symlink;
  } cases[] = {
      {"dir", util::FT_DIRECTORY, true, false},   {"file", util::FT_FILE, false, false},
      {"dirlink", util::FT_DIRECTORY, true, true}, {"dangling", util::FT_NONE, false, true},
      {"pipe", util::FT_FILE, false, false},       {"/dev/null", util::FT_FILE, false, false},
      {"missing", util::FT_NONE, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::GetFileType(c.path), c.type) << c.path;
    EXPECT_EQ(util::DirectoryExists(c.path), c.directory) << c.path;
    EXPECT_EQ(util::IsSymlink(c.path), c.symlink) << c.path;
  }
}

TEST_F(FilesTest, RemoveDirectoryTakesTheTreeButNeverWhatLinksPointTo) {
  write("outside/keep.txt", "precious");
  write("tree/a/b/deep.txt", "1");
  write("tree/top.txt", "2");
  // This link lies in tree/a, so it takes two steps up to reach outside; the file link in tree
  // takes one.
  fs::create_directory_symlink("../../outside", "tree/a/link_out");
  fs::create_symlink("../outside/keep.txt", "tree/file_link");
  fs::create_symlink("gone", "tree/dangling");

  // The call for empty directories must refuse a full tree and leave its contents alone.
  EXPECT_FALSE(util::RemoveEmptyDirectory("tree"));
  EXPECT_TRUE(fs::exists("tree/top.txt"));
  EXPECT_TRUE(util::RemoveDirectory("tree"));
  // symlink_status does not follow links, so something left behind under this name would be seen
  // even if it were a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status("tree")));
  std::ifstream kept("outside/keep.txt");
  std::string content;
  // The content is a single word, so one extraction reads it whole.
  kept >> content;
  EXPECT_EQ(content, "precious");
}

TEST_F(FilesTest, RemoveDirectoryOfALinkRemovesOnlyTheLink) {
  write("target/inside.txt", "stays");
  fs::create_directory_symlink("target", "link");
  EXPECT_TRUE(util::RemoveDirectory("link"));
  // Asks about the link itself; following it would test the target, which is meant to survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status("link")));
  EXPECT_TRUE(fs::exists("target/inside.txt"));
}

TEST_F(FilesTest, RemoveDirectoryOfAMissingPathFails) {
  EXPECT_FALSE(util::RemoveDirectory("nothing/here"));
}

TEST_F(FilesTest, CreateDirectorySingleIsOneLevelAndPathIsTheWholeChain) {
  // The parent "one" is missing, so the call fails and must not create it on the way.
  EXPECT_FALSE(util::CreateDirectorySingle("one/two"));
  EXPECT_FALSE(fs::exists("one"));
  // Doubled and trailing slashes add no empty levels: "one//two/" makes one and one/two.
  EXPECT_TRUE(util::CreateDirectoryPath("one//two/"));
  EXPECT_TRUE(fs::is_directory("one/two"));
  EXPECT_TRUE(util::CreateDirectoryPath("one/two"));  // existing: still true
  EXPECT_TRUE(util::CreateDirectorySingle("solo"));
  // Unlike CreateDirectoryPath, the single-level call reports false for a directory that already
  // exists.
  EXPECT_FALSE(util::CreateDirectorySingle("solo"));
  struct stat info;
  ASSERT_EQ(stat("solo", &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0777 & ~022 = 0755.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

TEST_F(FilesTest, CreateDirectoryPathOfAnAbsolutePathBuildsFromTheRoot) {
  const std::string absolute = (root_ / "abs/x/y").string();
  EXPECT_TRUE(util::CreateDirectoryPath(absolute));
  EXPECT_TRUE(fs::is_directory(absolute));
  // Nothing is built below the working directory under the absolute path's pieces.
  EXPECT_FALSE(fs::exists(root_ / root_.relative_path()));
}

TEST_F(FilesTest, EnsurePathWritableCreatesOnlyTheDirectoryPart) {
  util::EnsurePathWritable("out/sub/file.bin");
  EXPECT_TRUE(fs::is_directory("out/sub"));
  EXPECT_FALSE(fs::exists("out/sub/file.bin"));
  // A name without a slash has no directory part, so nothing may appear, neither a file nor a
  // directory of that name.
  util::EnsurePathWritable("plain.bin");
  EXPECT_FALSE(fs::exists("plain.bin"));
}

TEST_F(FilesTest, MoveDirectoryRenamesFilesAndDirectories) {
  write("from/x.txt", "x");
  EXPECT_TRUE(util::MoveDirectory("from", "to"));
  EXPECT_TRUE(fs::exists("to/x.txt"));
  EXPECT_TRUE(util::MoveDirectory("to/x.txt", "y.txt"));
  EXPECT_TRUE(fs::exists("y.txt"));
  // The first move renamed "from" away, so this source no longer exists and the call must fail.
  EXPECT_FALSE(util::MoveDirectory("from", "again"));
}

TEST(SplitStringTest, KeepsOnlyNonEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}},
      {"//a//b/", {"a", "b"}},
      {"", {}},
      {"///", {}},
      {"single", {"single"}},
  };
  for (const auto& c : cases) EXPECT_EQ(util::SplitString(c.text, '/'), c.pieces) << c.text;
  // The overload with an output vector appends to it and keeps what is already there.
  std::vector<std::string> appended{"keep"};
  util::SplitString("x,,y", ',', appended);
  EXPECT_EQ(appended, (std::vector<std::string>{"keep", "x", "y"}));
}

TEST_F(FilesTest, GetRegularFileContentsIsByteExact) {
  std::string binary("a\0b\r\n\xff", 6);
  binary += std::string(200000, 'z');
  write("blob", binary);
  EXPECT_EQ(util::GetRegularFileContents("blob"), binary);
  write("empty", "");
  EXPECT_EQ(util::GetRegularFileContents("empty"), "");
}

TEST_F(FilesTest, GetRegularFileContentsReadsFilesThatReportNoSize) {
  const std::string status = util::GetRegularFileContents("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
}

TEST_F(FilesTest, GetRegularFileContentsErrorsNameThePathAndTheReason) {
  fs::create_directories("a_dir");
  struct Case {
    const char* path;
    std::errc error;
  } cases[] = {
      {"missing.txt", std::errc::no_such_file_or_directory},
      {"a_dir", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    try {
      util::GetRegularFileContents(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.error)) << c.path;
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(std::make_error_code(c.error).message()), std::string::npos) << what;
    }
  }
}

}  // namespace
