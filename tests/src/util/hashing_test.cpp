// The digests against known vectors and an independent computation (Python's hashlib, in
// dir_digest.py), the path order, symbolic-link cycles, unreadable files, and the background
// jobs with their threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "digest_reference.h"
#include "scratch.h"
#include "threadqueue.h"
#include "util/hashing.h"
#include "util/util.h"

namespace fs = std::filesystem;
using moxtest::reference_digest;
using vldhook::Util::CompareStringsCaseInsensitive;
using vldhook::Util::GetDirectoryHash;
using vldhook::Util::GetFileHash;
using vldhook::Util::sha256;

namespace {

// The digest of zero bytes, which is also the directory hash of a tree with nothing to hash.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class TempTree {
 public:
  explicit TempTree(const fs::path& base = fs::temp_directory_path())
      : folder_("moxhash", false, base), root_(folder_.path() + "/") {}
  // root with its trailing "/", the form the directory hash expects.
  const std::string& root() const { return root_; }
  std::string at(const std::string& relative) const { return root_ + relative; }
  void write(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative), std::ios::binary) << content;
  }
  void link(const std::string& target, const std::string& relative) const {
    fs::create_symlink(target, at(relative));
  }

 private:
  moxtest::ScratchFolder folder_;
  std::string root_;
};

TEST(HashingTest, Sha256AndHexTextMatchKnownValues) {
  EXPECT_EQ(sha256(""), kEmptySha256);
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Length 3 includes the NUL and the letter after it, so the input may not be treated as a C
  // string.
  EXPECT_EQ(sha256(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  // Each byte gives two lowercase digits with its leading zero: 0x0f becomes "0f". Bytes from 0x80
  // up must not be sign-extended.
  EXPECT_EQ(vldhook::Util::bytes_to_hex_string(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(vldhook::Util::bytes_to_hex_string(""), "");
}

TEST(HashingTest, PathOrderLowersOnlyAsciiLettersAndComparesUnsignedBytes) {
  struct Case {
    std::string a, b;
    bool a_first, b_first;
  } cases[] = {
      {"a.txt", "B.txt", true, false},
      {"a_b", "aB", true, false},        // 0x5f before 0x62
      {"sub.txt", "sub/x", true, false},  // 0x2e before 0x2f
      {"ab", "abc", true, false},         // a proper prefix first
      {"ABC", "abc", true, false},        // equal once lowered: the raw bytes decide
      {"aBc", "abC", true, false},
      {"FAQ", "faq", true, false},
      {"abc", "abc", false, false},       // only equal strings are equal
      {"z", "\xc3\xa9", true, false},     // bytes from 0x80 sort after ASCII, unchanged
      {"\xc3\x89", "\xc3\xa9", true, false},
      {"", "a", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareStringsCaseInsensitive(c.a, c.b), c.a_first) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareStringsCaseInsensitive(c.b, c.a), c.b_first) << c.b << " vs " << c.a;
  }
}

TEST(HashingTest, FileHashIsTheHashOfTheHexHash) {
  TempTree tree;
  tree.write("empty", "");
  // NUL bytes at both ends show that neither the start nor the end of the content is lost.
  tree.write("zeros", std::string("\0\0x\0", 4));
  // An empty file is hashed to 64 hex digits, and that text is hashed again; the result is
  // therefore not the plain digest of empty input.
  EXPECT_EQ(GetFileHash(tree.at("empty")), sha256(kEmptySha256));
  EXPECT_NE(GetFileHash(tree.at("empty")), kEmptySha256);
  for (const char* name : {"empty", "zeros"})
    EXPECT_EQ(GetFileHash(tree.at(name)), reference_digest("file", tree.at(name))) << name;
}

TEST(HashingTest, DirectoryHashMatchesAnIndependentComputation) {
  using Files = std::map<std::string, std::string>;
  // The last tree mixes case, punctuation, nesting, an empty file, NUL bytes and a non-ASCII name.
  // In the path order its start is a.txt, a_b, aB, B.txt, and sub.txt comes before the files in
  // sub.
  const std::vector<Files> trees = {
      {},
      {{".git/config", "x"}, {".hg/store", "y"}},  // left out at the top: empty tree
      {{"sub/.git/config", "kept below the top"}, {"sub/.hg/x", "kept too"}},
      {{"a.txt", "1"}, {"B.txt", "2"}, {"a_b", "3"}, {"aB", "4"}, {"sub.txt", "5"},
       {"sub/x", "6"}, {"sub/deeper/Z", std::string("\0zero\0", 6)}, {"empty", ""},
       {"\xc3\xa9t\xc3\xa9", "utf-8 name"}},
  };
  for (const Files& files : trees) {
    TempTree tree;
    for (const auto& [name, content] : files) tree.write(name, content);
    const std::string digest = GetDirectoryHash(tree.root());
    EXPECT_EQ(digest, reference_digest("directory", tree.root())) << files.size() << " files";
    // Entry names are appended to the prefix: a path without its "/" still means inside.
    EXPECT_EQ(GetDirectoryHash(tree.root().substr(0, tree.root().size() - 1)), digest);
  }
  // Compared with the constant and not with the script, so this rule holds even if both
  // computations were wrong in the same way.
  TempTree only_git;
  only_git.write(".git/HEAD", "ref");
  EXPECT_EQ(GetDirectoryHash(only_git.root()), kEmptySha256);
}

// Names that differ only in case are ordered by their raw bytes, not by the order the file
// system lists them in, which depends on how (and on what) the folder was made. tmpfs lists a
// folder in the order of creation (reversed), so there the two trees are listed differently;
// ext4 lists both in the same hash order.
TEST(HashingTest, NamesEqualButForCaseHashTheSameWhateverTheirCreationOrder) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"html/FAQ.html", "upper"}, {"html/faq.html", "lower"}, {"html/Faq.html", "mixed"},
      {"A", "1"},  {"a", "2"},  {"B", "3"},  {"b", "4"},  {"C", "5"},  {"c", "6"},
      {"D", "7"},  {"d", "8"},  {"E", "9"},  {"e", "10"}, {"F", "11"}, {"f", "12"},
  };
  std::error_code no_shm;
  const fs::path base = fs::is_directory("/dev/shm", no_shm) ? fs::path("/dev/shm")
                                                              : fs::temp_directory_path();
  TempTree forward(base), backward(base);
  for (const auto& [name, content] : files) forward.write(name, content);
  for (auto it = files.rbegin(); it != files.rend(); ++it) backward.write(it->first, it->second);
  const std::string digest = GetDirectoryHash(forward.root());
  EXPECT_EQ(GetDirectoryHash(backward.root()), digest);
  EXPECT_EQ(digest, reference_digest("directory", forward.root()));
  TempTree html;  // by their bytes: FAQ before Faq ('A' < 'a'), Faq before faq ('F' < 'f')
  html.write("html/faq.html", "lower");
  html.write("html/Faq.html", "mixed");
  html.write("html/FAQ.html", "upper");
  EXPECT_EQ(GetDirectoryHash(html.root()), sha256(sha256("upper") + sha256("mixed") +
                                                  sha256("lower")));
}

// A tree without such names keeps the digest it has always had: published digests stay valid.
TEST(HashingTest, ADirectoryDigestWithoutCaseTiesIsUnchanged) {
  TempTree tree;
  for (const auto& [name, content] :
       std::map<std::string, std::string>{{"a.txt", "1"}, {"B.txt", "2"}, {"a_b", "3"},
                                          {"aB", "4"}, {"sub.txt", "5"}, {"sub/x", "6"},
                                          {".git/HEAD", "left out"}, {"sub/.git/HEAD", "kept"},
                                          {"\xc3\xa9t\xc3\xa9", "utf-8 name"}})
    tree.write(name, content);
  // Computed before ties were broken, and by hand from the order a.txt a_b aB B.txt sub.txt
  // sub/.git/HEAD sub/x été.
  EXPECT_EQ(GetDirectoryHash(tree.root()),
            "80aa28cd41ab051fc3cd4574ff362e7e8242d173824518258ff10f56225b6ee9");
}

TEST(HashingTest, OnlyOrderAndContentsEnterTheDirectoryHash) {
  TempTree tree;
  tree.write("b.txt", "first");
  tree.write("c.txt", "second");
  const std::string before = GetDirectoryHash(tree.root());
  // File names decide the order but are not hashed themselves, so a rename that keeps the order
  // keeps the digest.
  fs::rename(tree.at("b.txt"), tree.at("a.txt"));  // still sorts first
  EXPECT_EQ(GetDirectoryHash(tree.root()), before);
  // The contents are swapped under unchanged names: the same data in another order must give
  // another digest.
  tree.write("a.txt", "second");
  tree.write("c.txt", "first");
  EXPECT_NE(GetDirectoryHash(tree.root()), before);
}

TEST(HashingTest, LinksAreFollowedButNeverAroundACycle) {
  TempTree tree, outside;
  tree.write("a/file", "a");
  tree.write("a/b/file", "b");
  outside.write("shared", "outside the tree");
  tree.link(outside.root(), "linked");  // no cycle: followed like a directory
  // Computed before the cyclic links exist, so it is the digest of the tree with each file counted
  // once. Adding the links below must not change it.
  const std::string expected = reference_digest("directory", tree.root());
  // Seen from a/b, ".." is a, so following this link would enter a again without end.
  tree.link("..", "a/b/up");        // back to a
  tree.link(tree.root(), "a/top");  // back to the top, by absolute path
  tree.link(".", "self");
  EXPECT_EQ(GetDirectoryHash(tree.root()), expected);
}

TEST(HashingTest, UnreadableFilesAreReportedAsErrors) {
  TempTree tree;
  tree.write("fine", "x");
  tree.link("missing-target", "dangling");  // listed as a file, cannot be opened
  // One unreadable file fails the whole directory hash; it is not skipped, as that would give a
  // valid-looking digest of an incomplete tree.
  EXPECT_THROW(GetDirectoryHash(tree.root()), std::system_error);
  EXPECT_THROW(GetFileHash(tree.at("dangling")), std::system_error);
  EXPECT_THROW(GetFileHash(tree.at("no-such-file")), std::system_error);
}

TEST(HashingTest, OnlyRegularFilesAreReadAndNothingElseBlocks) {
  TempTree tree;
  tree.write("dir/fine", "x");
  // Nobody opens this pipe for writing, so a plain open for reading would block the test.
  ASSERT_EQ(mkfifo(tree.at("dir/pipe").c_str(), 0600), 0);
  tree.link("/dev/null", "device");  // a device that would read as an empty file
  for (const char* name : {"device", "dir/pipe"}) {
    SCOPED_TRACE(name);
    try {
      GetFileHash(tree.at(name));
      ADD_FAILURE() << "hashed";
    } catch (const std::runtime_error& e) {
      // std::system_error is also a std::runtime_error and would be caught here too; comparing the
      // whole text tells the two apart.
      EXPECT_EQ(std::string(e.what()), "cannot read " + tree.at(name) + ": not a regular file");
    }
  }
  try {
    GetDirectoryHash(tree.at("dir/"));
    ADD_FAILURE() << "hashed";
  } catch (const std::runtime_error& e) {
    // The message must name the file inside the directory, not just the directory that was asked
    // for.
    EXPECT_NE(std::string(e.what()).find(tree.at("dir/pipe")), std::string::npos) << e.what();
  }
}

// Shared with the test below without a lock, which relies on the callbacks running inside
// ProcessEvents on the test's own thread.
std::vector<vldhook::Util::HashInfo> results;
void record_result(const vldhook::Util::HashInfo& job) { results.push_back(job); }

TEST(HashingTest, BackgroundJobsDeliverDigestsOrFailuresAndTheirThreadsAreJoined) {
  TempTree tree;
  tree.write("dir/file", "content");
  // The numbers 11 to 13 identify the jobs, because they may finish in any order. The third path
  // does not exist and covers failure.
  vldhook::Util::RunAsyncHash(nullptr, 11, tree.at("dir/file"), GetFileHash, record_result);
  vldhook::Util::RunAsyncHash(nullptr, 12, tree.at("dir"), GetDirectoryHash, record_result);
  vldhook::Util::RunAsyncHash(nullptr, 13, tree.at("gone"), GetFileHash, record_result);
  // The deadline turns a lost result into a failed check instead of an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (results.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    vldhook::EventQueueMaster::GetSingleton()->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must stop the test here: looking up a missing number in the map below would quietly create an
  // empty entry.
  ASSERT_EQ(results.size(), 3u);
  std::map<int, vldhook::Util::HashInfo> by_ref;
  for (const auto& job : results) by_ref[job.ref] = job;
  EXPECT_EQ(by_ref[11].digest, GetFileHash(tree.at("dir/file")));
  EXPECT_EQ(by_ref[11].path, tree.at("dir/file"));
  // The job was given "dir" without a slash, and the digest must be the same as for "dir/".
  EXPECT_EQ(by_ref[12].digest, GetDirectoryHash(tree.at("dir/")));
  EXPECT_TRUE(by_ref[12].error.empty());
  // A failed job is still delivered, with an empty digest and an error that names the path.
  EXPECT_TRUE(by_ref[13].digest.empty());
  EXPECT_NE(by_ref[13].error.find(tree.at("gone")), std::string::npos) << by_ref[13].error;
  // Once all results are in, no job thread may be left over.
  EXPECT_EQ(vldhook::Util::AsyncHashManager::GetSingleton()->ThreadCount(), 0u);
}

// Jobs that hash nothing but wait until the test lets each of them end, so that the order in
// which they end is the test's choice.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;  // in the order the jobs began
  std::vector<std::string> released;
  size_t running = 0, most_running = 0;
};
Gates gates;

std::string gated_worker(const std::string& path) {
  std::unique_lock<std::mutex> lock(gates.mutex);
  gates.started.push_back(path);
  gates.most_running = std::max(gates.most_running, ++gates.running);
  gates.changed.notify_all();
  gates.changed.wait(lock, [&] {
    return std::find(gates.released.begin(), gates.released.end(), path) != gates.released.end();
  });
  --gates.running;
  return "digest of " + path;
}

// More jobs than hashing threads, each let go in the reverse of the order it began: results
// are delivered as the jobs end, not as they were asked for, and never more than the pool's
// threads run at once.
TEST(HashingTest, ResultsArriveAsJobsEndAndThePoolBoundsTheThreads) {
  constexpr size_t kThreads = vldhook::Util::AsyncHashManager::kMaxThreads;
  constexpr size_t kJobs = 3 * kThreads + 1;
  results.clear();
  for (size_t i = 0; i < kJobs; ++i) {
    vldhook::Util::RunAsyncHash(nullptr, static_cast<int>(i), "job" + std::to_string(i),
                                gated_worker, record_result);
  }
  std::vector<std::string> release_order;
  while (release_order.size() < kJobs) {
    {
      std::unique_lock<std::mutex> lock(gates.mutex);
      // Every thread of the pool holds a job (fewer once fewer are left).
      const size_t busy = std::min(kThreads, kJobs - release_order.size());
      ASSERT_TRUE(gates.changed.wait_for(lock, std::chrono::seconds(30), [&] {
        return gates.started.size() - gates.released.size() >= busy;
      })) << "the pool stopped taking jobs";
      // The newest job still waiting ends first.
      for (auto job = gates.started.rbegin(); job != gates.started.rend(); ++job) {
        if (std::find(gates.released.begin(), gates.released.end(), *job) !=
            gates.released.end())
          continue;
        gates.released.push_back(*job);
        release_order.push_back(*job);
        break;
      }
      gates.changed.notify_all();
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (results.size() < release_order.size() && std::chrono::steady_clock::now() < give_up) {
      vldhook::EventQueueMaster::GetSingleton()->ProcessEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(results.size(), release_order.size());
    EXPECT_EQ(results.back().path, release_order.back());
    EXPECT_EQ(results.back().digest, "digest of " + release_order.back());
  }
  EXPECT_EQ(gates.most_running, kThreads);
  EXPECT_EQ(vldhook::Util::AsyncHashManager::GetSingleton()->ThreadCount(), 0u);
}

// Runs in the child process of the exit tests. std::exit runs the destructors of static objects,
// so shutdown meets a hash that may have only just started.
void exit_while_hashing(const std::string& path) {
  vldhook::Util::RunAsyncHash(nullptr, 1, path, GetFileHash, record_result);
  std::exit(0);
}

TEST(HashingTest, ExitNeverWaitsOnAHashOfANamedPipe) {
  // In this style the child starts the test binary again and runs this test up to EXPECT_EXIT,
  // with its own TempTree, instead of continuing from a fork of a process that may have used
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempTree tree;
  ASSERT_EQ(mkfifo(tree.at("pipe").c_str(), 0600), 0);
  // Exit code 0 is the check, and the empty pattern accepts any error output. Waiting for a writer
  // on the pipe would hang here.
  EXPECT_EXIT(exit_while_hashing(tree.at("pipe")), ::testing::ExitedWithCode(0), "");
}

TEST(HashingTest, ExitJoinsRunningHashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempTree tree;
  // 64 << 20 is 67108864 bytes, so the hash is very likely still running when exit is called.
  tree.write("big", std::string(64 << 20, 'x'));
  // An unjoined thread object at exit would end the process with std::terminate instead.
  EXPECT_EXIT(exit_while_hashing(tree.at("big")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
