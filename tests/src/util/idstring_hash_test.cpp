// The idstring hash against the engine's known values, the block boundaries of the byte loop,
// and the ordering of asset keys.
#include "util/idstring_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

uint64_t hash_text(const std::string& text) {
  return vldhook::idstring_hash(text.data(), text.size());
}

// The same hash written another way: the remainder is zero-padded into a final 24-byte block
// whose third word is shifted up one byte to make room for the length.
uint64_t reference_hash(const std::string& text, uint64_t seed) {
  auto mix = [](uint64_t& a, uint64_t& b, uint64_t& c) {
    const int shifts[12] = {43, 9, 8, 38, 23, 5, 35, 49, 11, 12, 18, 22};
    uint64_t* x[3] = {&a, &b, &c};
    for (int step = 0; step < 12; ++step) {
      uint64_t& target = *x[step % 3];
      const uint64_t y = *x[(step + 1) % 3], z = *x[(step + 2) % 3];
      target -= y;
      target -= z;
      target ^= (step % 3 == 1) ? (z << shifts[step]) : (z >> shifts[step]);
    }
  };
  auto word = [](const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  uint64_t a = seed, b = seed, c = 0x9e3779b97f4a7c13ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t at = 0;
  for (; text.size() - at >= 24; at += 24) {
    a += word(bytes + at);
    b += word(bytes + at + 8);
    c += word(bytes + at + 16);
    mix(a, b, c);
  }
  unsigned char tail[24] = {};
  std::memcpy(tail, bytes + at, text.size() - at);
  a += word(tail);
  b += word(tail + 8);
  c += text.size() + (word(tail + 16) << 8);
  mix(a, b, c);
  return c;
}

}  // namespace

TEST(IdstringHashTest, MatchesTheEngine) {
  EXPECT_EQ(hash_text("unknown"), 0x11df684c9591b7e0ULL);
  EXPECT_EQ(hash_text("texture"), 0x5368e150b05a5b8cULL);
}

TEST(IdstringHashTest, EmptyTextIsMixedNotZeroAndSeedMatters) {
  EXPECT_EQ(hash_text(""), reference_hash("", 0));
  EXPECT_NE(hash_text(""), 0u);
  const uint8_t bytes[] = {'a', 'b'};
  EXPECT_NE(vldhook::Hash64(bytes, 2, 0), vldhook::Hash64(bytes, 2, 1));
  EXPECT_EQ(vldhook::Hash64(bytes, 2, 7), reference_hash("ab", 7));
}

// Every remainder length on both sides of one and two whole blocks, and a text with every
// byte value, so each tail byte lands where it belongs in a, b or c.
TEST(IdstringHashTest, BlockBoundariesAndTailBytes) {
  std::string text;
  for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(255 - i));
  for (size_t length = 0; length <= 100; ++length)
    EXPECT_EQ(hash_text(text.substr(0, length)), reference_hash(text.substr(0, length), 0)) << length;
  EXPECT_EQ(hash_text(text), reference_hash(text, 0));
}

TEST(IdstringHashTest, LastTailByteReachesTheTopOfC) {
  // In a 23-byte text, byte 22 is added at bits 56..63 of c: flipping its top bit changes the
  // result, and the hash is still the reference's.
  std::string text(23, 'x');
  const uint64_t before = hash_text(text);
  text[22] = static_cast<char>('x' ^ 0x80);
  EXPECT_NE(hash_text(text), before);
  EXPECT_EQ(hash_text(text), reference_hash(text, 0));
}

TEST(IdstringHashTest, BytesAreTakenAsTheyAre) {
  EXPECT_NE(hash_text("Units/Box"), hash_text("units/box"));
  EXPECT_NE(hash_text("a/b"), hash_text("a\\b"));
  EXPECT_NE(hash_text(std::string("a\0b", 3)), hash_text("a"));
}

TEST(IdfileTest, OrdersByNameThenExtUnsigned) {
  using mox::idfile;
  EXPECT_TRUE(idfile(1, 9) < idfile(2, 0));
  EXPECT_TRUE(idfile(5, 1) < idfile(5, 2));
  EXPECT_FALSE(idfile(5, 2) < idfile(5, 2));
  EXPECT_TRUE(idfile(0x7fffffffffffffffULL, 0) < idfile(0x8000000000000000ULL, 0));
  EXPECT_TRUE(idfile(3, 0x7fffffffffffffffULL) < idfile(3, 0x8000000000000000ULL));
  EXPECT_EQ(idfile(4, 5), idfile(4, 5));
  EXPECT_NE(idfile(4, 5), idfile(5, 4));
  // As a map key, equal names fall back to the ext.
  std::map<idfile, int> keys{{idfile(2, 1), 1}, {idfile(1, 2), 2}, {idfile(1, 1), 3}};
  std::string order;
  for (const auto& [key, value] : keys) order += std::to_string(value);
  EXPECT_EQ(order, "321");
}

TEST(IdfileTest, EmptyMeansBothZero) {
  EXPECT_TRUE(mox::idfile().is_empty());
  EXPECT_FALSE(mox::idfile(0, 1).is_empty());
  EXPECT_FALSE(mox::idfile(1, 0).is_empty());
}
