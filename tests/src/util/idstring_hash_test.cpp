// The idstring hash against the engine's known values.
#include "util/idstring_hash.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(IdstringHashTest, MatchesTheEngine) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"unknown", 0x11df684c9591b7e0ULL},
      {"texture", 0x5368e150b05a5b8cULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vldhook::idstring_hash(c.text, std::strlen(c.text)), c.want) << c.text;
}

TEST(IdstringHashTest, EmptyTextIsMixedNotZeroAndSeedMatters) {
  EXPECT_NE(vldhook::idstring_hash("", 0), 0u);
  const uint8_t bytes[] = {'a', 'b'};
  EXPECT_NE(vldhook::Hash64(bytes, 2, 0), vldhook::Hash64(bytes, 2, 1));
}
