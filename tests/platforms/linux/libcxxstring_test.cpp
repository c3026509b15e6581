// libcxxstring: the host's long-string words, the zero byte after the characters, deep copies
// and the round trip with loader strings.
#include "libcxxstring.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The member order matters: words_of fills these fields by copying the string object's leading
// bytes, so capacity must come first and the pointer third.
struct Words {
  uint64_t capacity;
  uint64_t count;
  const char* buffer;
};

Words words_of(const mox::libcxxstring& text) {
  Words words;
  std::memcpy(&words, &text, sizeof words);
  return words;
}

}  // namespace

// Each expected capacity is the count with its lowest bit set: 4 gives 5, 5 stays 5, 0 gives 1 and
// 30 gives 31.
TEST(LibcxxstringTest, LongFormWords) {
  struct Case {
    const char* text;
    uint64_t capacity;
    uint64_t count;
  } cases[] = {{"abcde", 5, 5}, {"abcd", 5, 4}, {"", 1, 0}, {"a longer text of 29 characters", 31, 30}};
  for (const auto& c : cases) {
    const mox::libcxxstring text(c.text);
    const Words words = words_of(text);
    EXPECT_EQ(words.capacity, c.capacity) << c.text;
    EXPECT_EQ(words.count, c.count) << c.text;
    ASSERT_EQ(words.buffer, text.c_str());
    // Comparing count + 1 bytes takes in the terminator of the literal as well.
    EXPECT_EQ(std::memcmp(words.buffer, c.text, c.count + 1), 0) << "characters and a zero byte";
  }
}

TEST(LibcxxstringTest, EmbeddedZerosSurviveTheRoundTrip) {
  // The explicit length keeps both zeros; without it the literal would end after "a".
  const std::string loader("a\0b\0", 4);
  const mox::libcxxstring host(loader);
  EXPECT_EQ(words_of(host).count, 4u);
  EXPECT_EQ(host.c_str()[4], '\0');
  EXPECT_EQ(static_cast<std::string>(host), loader);
  EXPECT_EQ(static_cast<std::string>(mox::libcxxstring("x\0y", 3)), std::string("x\0y", 3));
}

TEST(LibcxxstringTest, CopiesOwnTheirCharacters) {
  const mox::libcxxstring original("first");
  mox::libcxxstring copy(original);
  EXPECT_NE(copy.c_str(), original.c_str());
  EXPECT_EQ(static_cast<std::string>(copy), "first");
  mox::libcxxstring other("second, longer");
  other = original;
  EXPECT_NE(other.c_str(), original.c_str());
  EXPECT_EQ(static_cast<std::string>(other), "first");
  // The 14 characters held before would give 15, so 5 shows that assignment replaced the capacity
  // too.
  EXPECT_EQ(words_of(other).capacity, 5u);
  // Self-assignment must not release the characters before they are copied.
  other = other;
  EXPECT_EQ(static_cast<std::string>(other), "first");
}
