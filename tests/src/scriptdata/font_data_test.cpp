// Font files in both layouts: detection, parsing, the exported layout with its placeholder and
// reserved values, and the rejection of short and inconsistent buffers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fixtures.h"
#include "scriptdata/FontData.h"
#include "scriptdata/FormatTools.h"

using sdtest::FontPlan;
using sdtest::get_ptr;
using sdtest::get_u32;
using vldhook::scriptdata::format_error;
using vldhook::scriptdata::font::FontData;

namespace {

// The shared starting point of the tests; those that need other counts change their own copy.
// Every field is non-zero, so a value that gets lost in reading or writing is noticed.
FontPlan ascii_font() {
  FontPlan plan;
  plan.glyphs = 95;
  plan.char_defs = 95;
  plan.kernings = 4;
  plan.byte_value = 0x5C;
  plan.name = "fonts/font_medium";
  plan.values = {10, 20, 30, 40, 0xFFFFFFFF};
  plan.reserved = 0x01020304;
  return plan;
}

template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  // The size check comes first, as the loop indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].bytes != b[i].bytes) return false;
  return true;
}

// Non-fatal checks, so one run reports every field that differs. Capacities, offsets and reserved
// fields are left out because FontData is compared by content only.
void expect_same_font(const FontData& got, const FontData& want) {
  EXPECT_TRUE(same_records(got.glyphs, want.glyphs));
  EXPECT_TRUE(same_records(got.char_defs, want.char_defs));
  EXPECT_TRUE(same_records(got.kernings, want.kernings));
  EXPECT_EQ(got.byte_value, want.byte_value);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.values, want.values);
}

// The header fields of an exported font, read back as the layout gives them.
struct Header {
  // Index 0 is glyphs, 1 char_defs, 2 kernings, in the order of their headers.
  uint32_t count[3], capacity[3];
  uint64_t offset[3], name_offset;
};

Header read_header(const std::string& out, bool is32bit) {
  const size_t p = is32bit ? 4 : 8;
  // Starts of the three vector headers: 0, 20 and 44 in the 32-bit layout, 0, 32 and 72 in the
  // 64-bit one. Each holds count, capacity at +4 and offset at +8.
  const size_t vectors[] = {0, 8 + 3 * p, 16 + 7 * p};
  Header header{};
  for (int i = 0; i < 3; ++i) {
    header.count[i] = get_u32(out, vectors[i]);
    header.capacity[i] = get_u32(out, vectors[i] + 4);
    header.offset[i] = get_ptr(out, vectors[i] + 8, is32bit);
  }
  header.name_offset = get_ptr(out, 24 + 11 * p, is32bit);
  return header;
}

}  // namespace

// In the 32-bit layout the second count pair lies at 20, where a 64-bit file has reserved data.
// Fewer than 50 bytes are too short to decide and throw; 50 zero bytes have equal pairs and count
// as 32-bit, although they are no usable font.
TEST(FontDataTest, DetectionComparesTheFirstTwoCountPairs) {
  const FontPlan plan = ascii_font();
  EXPECT_TRUE(FontData::is32bit(sdtest::build_font(plan, true)));
  EXPECT_FALSE(FontData::is32bit(sdtest::build_font(plan, false)));
  EXPECT_THROW(FontData::is32bit(std::string(49, '\0')), format_error);
  EXPECT_TRUE(FontData::is32bit(std::string(50, '\0')));
}

TEST(FontDataTest, ParsesBothLayouts) {
  const FontPlan plan = ascii_font();
  for (bool is32bit : {true, false}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    expect_same_font(FontData(sdtest::build_font(plan, is32bit)), sdtest::expected_font(plan));
  }
}

// Both exports start from a 32-bit input, so the 64-bit pass also covers conversion between the
// layouts.
TEST(FontDataTest, ExportOf95GlyphsHasTheDocumentedLayout) {
  const FontPlan plan = ascii_font();
  const FontData font(sdtest::build_font(plan, true));
  for (bool is32bit : {false, true}) {
    SCOPED_TRACE(is32bit ? "32-bit" : "64-bit");
    const std::string out = font.Export(is32bit);
    const size_t head = is32bit ? 96 : 144, p = is32bit ? 4 : 8;
    // Blocks follow each other without gaps: 95 glyphs of 10 bytes, 95 char_defs of 8, 4 kernings
    // of 12. In the 32-bit layout they start at 96, 1046 and 1806, the name at 1854, and with 17
    // characters and a zero byte the file is 1872 bytes long.
    const size_t glyphs = head, chars = glyphs + 950, kernings = chars + 760, name = kernings + 48;
    ASSERT_EQ(out.size(), name + plan.name.size() + 1);
    const Header header = read_header(out, is32bit);
    const uint64_t offsets[] = {glyphs, chars, kernings};
    const uint32_t counts[] = {95, 95, 4};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(header.count[i], counts[i]);
      EXPECT_EQ(header.capacity[i], counts[i]);
      EXPECT_EQ(header.offset[i], offsets[i]);
    }
    EXPECT_EQ(header.name_offset, name);
    // Compares to the end of the file, so the terminating zero must be the last byte.
    EXPECT_EQ(out.compare(name, std::string::npos, plan.name + '\0'), 0);
    // Every reserved field holds DE AD BE EF (zero-extended in the 64-bit layout).
    const size_t reserved[] = {8 + p,      8 + 2 * p,  16 + 4 * p, 16 + 5 * p,
                               16 + 6 * p, 24 + 8 * p, 24 + 10 * p};
    for (size_t at : reserved) EXPECT_EQ(get_ptr(out, at, is32bit), 0xEFBEADDEu) << "at " << at;
    // The last reserved field is 4 bytes wide in both layouts and closes the header.
    EXPECT_EQ(get_u32(out, head - 4), 0xEFBEADDEu);
    EXPECT_EQ(uint8_t(out[24 + 9 * p]), plan.byte_value);
    // Padding after the byte value is written as zeros; the input had 0x77 there, so it is not
    // carried over.
    EXPECT_EQ(out.substr(24 + 9 * p + 1, p - 1), std::string(p - 1, '\0'));
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(get_u32(out, 24 + 12 * p + 4 * size_t(i)), plan.values[size_t(i)]);
    expect_same_font(FontData(out), sdtest::expected_font(plan));
  }
}

// With no kerning records the block has no length, so the name starts where the kernings would
// have. The offset still points into the file instead of being zero.
TEST(FontDataTest, NoKerningsPointAtTheNameBlock) {
  FontPlan plan = ascii_font();
  plan.kernings = 0;
  const std::string out = FontData(sdtest::build_font(plan, true)).Export(false);
  const Header header = read_header(out, false);
  EXPECT_EQ(header.count[2], 0u);
  EXPECT_EQ(header.offset[2], header.name_offset);
  expect_same_font(FontData(out), sdtest::expected_font(plan));
}

// Offset 24 is the reserved field after the glyph header in the 64-bit layout. Checking the input
// first proves it held another value, so the output value must have been written anew. 140 is the
// last header field, 4 bytes before the data at 144.
TEST(FontDataTest, ReexportedSixtyFourBitFontGetsFreshReservedFields) {
  FontPlan plan = ascii_font();
  plan.glyphs = 3;
  plan.char_defs = 7;
  plan.reserved = 0x77665544;
  const std::string in = sdtest::build_font(plan, false);
  const std::string out = FontData(in).Export(false);
  EXPECT_EQ(get_ptr(in, 24, false), 0x7766554477665544ULL);
  EXPECT_EQ(get_ptr(out, 24, false), 0xEFBEADDEULL);
  EXPECT_EQ(get_u32(out, 140), 0xEFBEADDEu);
  // Unequal counts of 3 and 7 must not confuse the detection of an exported 64-bit file.
  EXPECT_FALSE(FontData::is32bit(out));
  expect_same_font(FontData(out), sdtest::expected_font(plan));
}

TEST(FontDataTest, InconsistentBuffersAreRejected) {
  struct Case {
    const char* name;
    std::function<void(std::string&, bool)> corrupt;
    const char* message;
  };
  // Little-endian overwrite without a bounds check, so a case must pick a position inside the
  // font. In the 64-bit layout it changes only the lower half of an offset; the upper half stays
  // as built_font left it.
  auto put = [](std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(value >> (8 * i));
  };
  // Offsets 52 and 80 are the kerning offset in the two layouts, 68 and 112 the name offset.
  // "glyphs past the end" starts inside the buffer, but its 950 bytes do not fit in the last 20.
  // "name not terminated" points at the file's last byte, which belongs to glyph 94 and is 162, so
  // no zero byte follows.
  const Case cases[] = {
      // Empty lists, so the header itself runs out (at the byte value).
      {"header cut short",
       [](std::string& b, bool is32bit) {
         b.assign(is32bit ? 60 : 100, '\0');
         // All zeros would be detected as 32-bit; this byte makes the buffer count as 64-bit.
         if (!is32bit) b[24] = 1;
       },
       "data.offset + sizeof(T) <= data.length"},
      {"glyphs past the end", [&](std::string& b, bool) { put(b, 8, uint32_t(b.size() - 20)); },
       "font data: record range outside the buffer"},
      {"kerning offset huge",
       [&](std::string& b, bool is32bit) { put(b, is32bit ? 52 : 80, 0x80000000); },
       "font data: record range outside the buffer"},
      {"name offset past the end",
       [&](std::string& b, bool is32bit) { put(b, is32bit ? 68 : 112, uint32_t(b.size())); },
       "font data: name outside the buffer or not terminated"},
      {"name not terminated",
       [&](std::string& b, bool is32bit) { put(b, is32bit ? 68 : 112, uint32_t(b.size() - 1)); },
       "font data: name outside the buffer or not terminated"},
  };
  for (bool is32bit : {true, false})
    for (const Case& c : cases) {
      std::string bytes = sdtest::build_font(ascii_font(), is32bit);
      c.corrupt(bytes, is32bit);
      // Only format_error is caught, so any other exception fails the test. Comparing the message
      // shows that the intended check refused the input and not an earlier one.
      try {
        FontData font(bytes);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const format_error& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
}

// Every truncation and single-byte corruption either parses or is rejected; under ASan/UBSan
// this also shows that no read leaves the buffer.
TEST(FontDataTest, TruncationsAndByteCorruptionsNeverEscapeTheFormatError) {
  // Small lists keep the file short, since each byte costs four attempts: one truncation and three
  // changed values. The 32-bit file has 252 bytes and so takes 1008 attempts.
  FontPlan plan = ascii_font();
  plan.glyphs = plan.char_defs = 5;
  size_t parsed = 0, rejected = 0;
  auto attempt = [&](const std::string& bytes) {
    const std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    try {
      FontData font(std::string_view(exact.get(), bytes.size()));
      // Export runs on accepted data too, because a corrupted font that parses must also be
      // writable without another kind of exception.
      font.Export(false);
      ++parsed;
    } catch (const format_error&) {
      ++rejected;
    }
  };
  for (bool is32bit : {true, false}) {
    const std::string bytes = sdtest::build_font(plan, is32bit);
    for (size_t length = 0; length < bytes.size(); ++length) attempt(bytes.substr(0, length));
    for (size_t at = 0; at < bytes.size(); ++at)
      for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x40)}) {
        // A fresh copy each time, so every attempt has at most one changed byte.
        std::string corrupted = bytes;
        corrupted[at] = char(value);
        attempt(corrupted);
      }
  }
  // Both outcomes must occur; otherwise a reader that refuses or accepts everything would pass.
  EXPECT_GT(parsed, 0u);
  EXPECT_GT(rejected, 0u);
}
