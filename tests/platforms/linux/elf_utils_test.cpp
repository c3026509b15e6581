// Symbol lookup in the running executable's own .symtab. The test binary is linked at a
// fixed address, like the game, so symbol values are run-time addresses. Every case runs
// twice: with the names found in init()'s one walk of the table, and with each name walked
// for on its own; both must give the same, first-match answers.
#include "elf_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
extern int (*mox_test_duplicate_in_a)();
extern int (*mox_test_duplicate_in_b)();
int mox_test_prefixed_name();
__attribute__((weak)) void mox_test_never_defined();

// Names around the 8 and 16 bytes that the one walk compares before any whole name; the last
// two share their first 16 bytes.
__attribute__((used)) int mox_t07 = 7;
__attribute__((used)) int mox_t_08 = 8;
__attribute__((used)) int mox_test_len_15 = 15;
__attribute__((used)) int mox_test_len_016 = 16;
__attribute__((used)) int mox_test_len_0017 = 17;
__attribute__((used)) int mox_test_len_0017b = 18;
}

namespace {

struct Named {
  const char* name;
  const void* address;
};

const std::vector<Named>& present() {
  static const std::vector<Named> names = {
      {"mox_test_prefixed_name", reinterpret_cast<const void*>(&mox_test_prefixed_name)},
      {"mox_test_duplicate_in_a", &mox_test_duplicate_in_a},
      {"mox_t07", &mox_t07},
      {"mox_t_08", &mox_t_08},
      {"mox_test_len_15", &mox_test_len_15},
      {"mox_test_len_016", &mox_test_len_016},
      {"mox_test_len_0017", &mox_test_len_0017},
      {"mox_test_len_0017b", &mox_test_len_0017b},
  };
  return names;
}

const std::vector<const char*>& absent() {
  static const std::vector<const char*> names = {
      "mox_test_prefixed_nam", "mox_test_prefixed_name_", "ox_test_prefixed_name", "",
      "mox_test_never_defined", "no_such_symbol_anywhere", "mox_t0", "mox_t_0",
      "mox_test_len_1", "mox_test_len_01", "mox_test_len_001", "mox_test_len_0017c",
      "mox_test_len_0017bb"};
  return names;
}

// Every name the cases ask for, some twice: listed names keep the first answer.
std::vector<const char*> all_names() {
  std::vector<const char*> names;
  for (const Named& named : present()) names.push_back(named.name);
  names.insert(names.end(), absent().begin(), absent().end());
  names.push_back("mox_test_duplicate");
  names.push_back("mox_test_duplicate");
  names.push_back("mox_t07");
  return names;
}

class ElfUtilsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      mox::elf_utils::init(all_names());
    } else {
      mox::elf_utils::init(std::vector<const char*>{});
    }
  }
};

}  // namespace

TEST_P(ElfUtilsTest, FindsFunctionsAndDataAtTheirAddresses) {
  for (const Named& named : present())
    EXPECT_EQ(mox::elf_utils::find_sym(named.name), named.address) << named.name;
}

TEST_P(ElfUtilsTest, DuplicateNameResolvesToTheFirstInTableOrder) {
  ASSERT_NE(mox_test_duplicate_in_a, mox_test_duplicate_in_b);
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_duplicate"),
            reinterpret_cast<void*>(mox_test_duplicate_in_a));
}

TEST_P(ElfUtilsTest, OnlyWholeNamesMatchAndUndefinedIsAbsent) {
  for (const char* name : absent()) EXPECT_EQ(mox::elf_utils::find_sym(name), nullptr) << name;
  EXPECT_EQ(&mox_test_never_defined, nullptr);
}

// Whichever way init() found its names, the others are still found by a walk of their own.
TEST_P(ElfUtilsTest, NamesLeftOutOfTheWalkStillResolve) {
  mox::elf_utils::init(std::vector<const char*>{"mox_t07"});
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_len_0017b"), &mox_test_len_0017b);
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_duplicate"),
            reinterpret_cast<void*>(mox_test_duplicate_in_a));
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_len_001"), nullptr);
  EXPECT_EQ(mox::elf_utils::find_sym("mox_t07"), &mox_t07);
}

INSTANTIATE_TEST_SUITE_P(Lookup, ElfUtilsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "OneWalk" : "WalkPerName");
                         });

// The loader's own list: the names it needs resolve like any other.
TEST(ElfUtilsLoaderNamesTest, DefaultInitResolvesOtherNamesByWalking) {
  mox::elf_utils::init();
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_len_016"), &mox_test_len_016);
  EXPECT_EQ(mox::elf_utils::find_sym("lua_gettop"), nullptr);  // listed, not in this binary
}

// The threadsafe style re-runs the binary for the child, so init() has surely not been called.
TEST(ElfUtilsDeathTest, LookupBeforeInitAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mox::elf_utils::find_sym("anything"),
               "You forgot to call mox::elf_utils::init\\(\\)");
}
