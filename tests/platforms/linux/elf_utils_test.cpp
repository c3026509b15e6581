// Symbol lookup in the running executable's own .symtab. The test binary is linked at a
// fixed address, like the game, so symbol values are run-time addresses.
#include "elf_utils.h"

#include <gtest/gtest.h>

extern "C" {
extern int (*mox_test_duplicate_in_a)();
extern int (*mox_test_duplicate_in_b)();
int mox_test_prefixed_name();
__attribute__((weak)) void mox_test_never_defined();
}

namespace {

class ElfUtilsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mox::elf_utils::init(); }
};

}  // namespace

TEST_F(ElfUtilsTest, FindsFunctionsAndDataAtTheirAddresses) {
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_prefixed_name"),
            reinterpret_cast<void*>(&mox_test_prefixed_name));
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_duplicate_in_a"),
            static_cast<void*>(&mox_test_duplicate_in_a));
}

TEST_F(ElfUtilsTest, DuplicateNameResolvesToTheFirstInTableOrder) {
  ASSERT_NE(mox_test_duplicate_in_a, mox_test_duplicate_in_b);
  EXPECT_EQ(mox::elf_utils::find_sym("mox_test_duplicate"),
            reinterpret_cast<void*>(mox_test_duplicate_in_a));
}

TEST_F(ElfUtilsTest, OnlyWholeNamesMatchAndUndefinedIsAbsent) {
  const char* absent[] = {"mox_test_prefixed_nam", "mox_test_prefixed_name_", "ox_test_prefixed_name",
                          "", "mox_test_never_defined", "no_such_symbol_anywhere"};
  for (const char* name : absent) EXPECT_EQ(mox::elf_utils::find_sym(name), nullptr) << name;
  EXPECT_EQ(&mox_test_never_defined, nullptr);
}

// The threadsafe style re-runs the binary for the child, so init() has surely not been called.
TEST(ElfUtilsDeathTest, LookupBeforeInitAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mox::elf_utils::find_sym("anything"),
               "You forgot to call mox::elf_utils::init\\(\\)");
}
