// The loader's data stores: the read rules of the string stores, file stores that never claim
// bytes they did not read, and the fatal paths with their texts.
#include "dbutil/Datastore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "scratch.h"

namespace fs = std::filesystem;

namespace {

// Each byte's value is its own position, so a slice read from the wrong place cannot compare
// equal. The first byte is zero, which also catches code that treats the data as a C string.
std::string hundred_bytes() {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// read(position, count) of `store` as (delivered count, bytes).
template <typename Store>
std::pair<size_t, std::string> read_at(Store& store, uint64_t position, size_t count) {
  // The filler 0xee is 238, a value hundred_bytes() never contains. A store that reports more
  // bytes than it wrote leaves filler inside the returned slice, and the comparison fails.
  std::string out(count, '\xee');
  const size_t got = store.read(position, reinterpret_cast<uint8_t*>(out.data()), count);
  return {got, out.substr(0, got)};
}

// A temporary working directory: the fatal paths log, and the log lives under mods/logs/.
class DataStoreTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  moxtest::ScratchWorkdir work_{"moxstore"};
  fs::path dir_ = work_.path();
};

// The log line goes to standard output; the death test watches standard error.
void logged_to_stderr(const std::function<void()>& call) {
  // EXPECT_EXIT runs its statement in a child process, so redirecting standard output here does
  // not affect the test program itself.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  call();
}

}  // namespace

TEST_F(DataStoreTest, StringStoresServeTheirBytesByPosition) {
  const std::string bytes = hundred_bytes();
  MOXStringDataStore moved{std::string(bytes)};
  mox::StringDataStore copied(bytes);
  struct Case {
    // The cases cover a whole read, an inner one, one clipped at the end (position 95 leaves 5 of
    // 20) and starts at or past the end. With the largest position, position + count wraps round
    // to 4, so a bounds check made by plain addition would wrongly accept it.
    uint64_t position;
    size_t count;
    size_t want_count;
  } cases[] = {{0, 500, 100}, {10, 20, 20}, {95, 20, 5}, {100, 1, 0}, {1000, 5, 0},
               {0xffffffffffffffffULL, 5, 0}};
  for (const auto& c : cases) {
    // substr throws when its start lies past the end, so the position is capped at 100, where the
    // expected slice is empty.
    const std::string want = bytes.substr(std::min<size_t>(c.position, 100), c.want_count);
    EXPECT_EQ(read_at(moved, c.position, c.count), std::make_pair(c.want_count, want)) << c.position;
    EXPECT_EQ(read_at(copied, c.position, c.count), std::make_pair(c.want_count, want)) << c.position;
  }
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(copied.size(), 100u);
  EXPECT_TRUE(moved.good());
  EXPECT_FALSE(moved.is_asynchronous());
  EXPECT_TRUE(copied.close());
  EXPECT_TRUE(copied.good());
  EXPECT_FALSE(copied.is_asynchronous());
  EXPECT_EQ(copied.state(), 0);
  // This store must accept the call and return, whereas the same call on a MOXFileDataStore is
  // fatal.
  copied.set_asynchronous_completion_callback(nullptr);
}

TEST_F(DataStoreTest, FileStoreReadsWhatIsThereAndNoMore) {
  const std::string path = write_file("data.bin", hundred_bytes());
  std::unique_ptr<MOXFileDataStore> store = MOXFileDataStore::Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 100u);
  EXPECT_FALSE(store->is_asynchronous());
  EXPECT_EQ(read_at(*store, 10, 20), std::make_pair(size_t{20}, hundred_bytes().substr(10, 20)));
  EXPECT_EQ(read_at(*store, 90, 50), std::make_pair(size_t{10}, hundred_bytes().substr(90)));
  EXPECT_EQ(read_at(*store, 100, 5).first, 0u);
  EXPECT_EQ(read_at(*store, 5000, 5).first, 0u);
  // The size was taken at open; a file cut short afterwards gives what it still holds.
  fs::resize_file(path, 30);
  EXPECT_EQ(store->size(), 100u);
  // The remembered size would allow all 40 bytes, but the file now ends at 30, so 10 are
  // delivered. The count has to come from the actual read, not from size().
  EXPECT_EQ(read_at(*store, 20, 40), std::make_pair(size_t{10}, hundred_bytes().substr(20, 10)));
}

// A missing file is reported by a null pointer, not by an exception or a fatal log, so callers of
// Open must check the result.
TEST_F(DataStoreTest, FileStoreOfAMissingFileIsNull) {
  EXPECT_EQ(MOXFileDataStore::Open((dir_ / "missing.bin").string()), nullptr);
}

TEST_F(DataStoreTest, UnsupportedCallsAreFatalWithTheirTexts) {
  const std::string path = write_file("data.bin", "abc");
  auto file = MOXFileDataStore::Open(path);
  ASSERT_TRUE(file);
  MOXStringDataStore text{std::string("abc")};
  mox::StringDataStore custom("abc");
  uint8_t byte = 0;
  struct Case {
    // The calls are stored here and run later, each in the child of its death test. An abort there
    // leaves the captured stores usable for the next case.
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { file->write(0, &byte, 1); }, "MOXAbstractDataStore::write called - writing is not supported!"},
      {[&] { text.write(0, &byte, 1); }, "MOXAbstractDataStore::write called - writing is not supported!"},
      {[&] { file->set_asynchronous_completion_callback(nullptr); },
       "MOXAbstractDataStore::set_asynchronous_completion_callback called - async unimplemented!"},
      {[&] { text.state(); }, "MOXAbstractDataStore::state called - unimplemented!"},
      {[&] { file->close(); }, "MOXAbstractDataStore::close called - unimplemented!"},
      {[&] { file->good(); }, "MOXAbstractDataStore::good called - unimplemented!"},
      {[&] { text.close(); }, "MOXStringDataStore::close called - unimplemented!"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(logged_to_stderr(c.call), testing::KilledBySignal(SIGABRT),
                std::string("FATAL ERROR: .*") + c.text)
        << c.text;
  }
  // The custom store's write ends in SIGABRT as well, but it is called directly, without the
  // redirection, because no log text is compared.
  EXPECT_EXIT(custom.write(0, &byte, 1), testing::KilledBySignal(SIGABRT), "");
}
