// Reading and writing font files. Fonts come from mods, so every read is checked against the
// buffer first; writing reuses the block tools of the scriptdata writer.
#include "scriptdata/FontData.h"

#include <cstring>
#include <stdexcept>

#include "scriptdata/FormatTools.h"

namespace vldhook::scriptdata::font {

using tools::byte_stream;
using tools::load_u32;
using tools::write_block;
using tools::writePtr;
using tools::writeVal;

namespace {

// Converts a font between its file bytes and the lists, name and loose values of FontData. Parsing
// moves one cursor through the header in field order, while records and the name are fetched from
// their offsets without moving it. Writing fills a block for the header and one for each variable
// part, leaves placeholders where offsets belong, places the blocks and then patches the offsets.
// Reader and writer spell out the same field order separately, so a change to one needs the
// matching change in the other and in header_size().
constexpr uint32_t kPlaceholder = 0xDEC0EDFE;
// In the 64-bit layout writePtr() adds four zero bytes after these four.
constexpr uint32_t kReserved = 0xEFBEADDE;
// Covers the fixed reads of FontData::is32bit(), which reach byte 27 without a cursor check.
constexpr size_t kShortest = 50;

// For 32-bit: three vector headers of 16 bytes, three reserved pointers (12), the byte with its
// padding (4), a reserved pointer and the name pointer (8), five values (20) and a last reserved
// word (4) make 96.
size_t header_size(bool is32bit) { return is32bit ? 96 : 144; }

// A read cursor over the untrusted buffer.
struct reader {
  std::string_view data;
  size_t offset;
  bool is32bit;

  void need(size_t length) const {
    // Testing `length` first keeps the subtraction from wrapping. Reading 4 bytes at offset 94 of
    // a 96-byte buffer fails, as 94 > 92.
    if (length > data.size() || offset > data.size() - length)
      throw format_error("data.offset + sizeof(T) <= data.length");
  }
  // Checks nothing itself; callers establish the range with need() or in_range() first.
  const uint8_t* at(size_t position) const {
    return reinterpret_cast<const uint8_t*>(data.data()) + position;
  }
  uint32_t u32() {
    need(4);
    offset += 4;
    return load_u32(at(offset - 4));
  }
  uint8_t u8() {
    need(1);
    return *at(offset++);
  }
  uint64_t ptr() {
    need(is32bit ? 4 : 8);
    offset += is32bit ? 4 : 8;
    return is32bit ? load_u32(at(offset - 4)) : tools::load_u64(at(offset - 8));
  }
  void skip(size_t length) {
    need(length);
    offset += length;
  }

  // One vector header and the records it points at, copied as they are.
  template <class Record>
  std::vector<Record> records() {
    const uint32_t count = u32();
    u32();  // capacity
    const uint64_t from = ptr();
    ptr();  // reserved
    const size_t width = sizeof(Record::bytes);
    // Checked before the vector is allocated, so a count cannot ask for more records than the
    // buffer could hold. An empty list may carry any offset.
    if (count != 0 && !tools::in_range(from, uint64_t(count) * width, data.size()))
      throw format_error("font data: record range outside the buffer");
    std::vector<Record> out(count);
    for (size_t i = 0; i < count; ++i)
      std::memcpy(out[i].bytes.data(), at(size_t(from) + i * width), width);
    return out;
  }

  // The zero-terminated text at `position`.
  std::string text_at(uint64_t position) const {
    // The 64-bit comparison comes before the narrowing to size_t, so a large offset cannot wrap
    // into range.
    const size_t end = position < data.size() ? data.find('\0', size_t(position)) : data.npos;
    if (end == data.npos)
      throw format_error("font data: name outside the buffer or not terminated");
    return std::string(data.substr(size_t(position), end - size_t(position)));
  }
};

template <class Record>
void write_records(write_block& block, const std::vector<Record>& records) {
  for (const Record& record : records)
    tools::writeBytes(block, record.bytes.data(), record.bytes.size());
}

// A vector header whose data offset is patched later; returns the offset field's position.
size_t write_vector_header(write_block& block, bool is32bit, size_t count) {
  writeVal(block, uint32_t(count));
  writeVal(block, uint32_t(count));
  const size_t at = block.tellp();
  writePtr(block, is32bit, kPlaceholder);
  writePtr(block, is32bit, kReserved);
  return at;
}

// Both blocks must be placed already: base() is 0 before that, and the seek has to land in the
// output.
void patch(write_block& block, bool is32bit, size_t at, const write_block& target) {
  block.seek(at);
  writePtr(block, is32bit, tools::offset_value(target.base()));
}

}  // namespace

bool FontData::is32bit(std::string_view bytes) {
  if (bytes.size() < kShortest) throw format_error("font data shorter than 50 bytes");
  const auto* words = reinterpret_cast<const uint8_t*>(bytes.data());
  // In the 32-bit layout a 16-byte header and a 4-byte field precede the second list, putting its
  // count at 20 and its capacity at 24. In the 64-bit layout the same offsets fall inside reserved
  // pointer fields.
  return load_u32(words) == load_u32(words + 20) && load_u32(words + 4) == load_u32(words + 24);
}

FontData::FontData(std::string_view bytes) {
  reader d{bytes, 0, is32bit(bytes)};
  glyphs = d.records<glyph>();
  d.skip(d.is32bit ? 4 : 8);
  char_defs = d.records<char_def>();
  d.skip(d.is32bit ? 8 : 16);
  kernings = d.records<kerning>();
  byte_value = d.u8();
  d.skip(d.is32bit ? 3 : 7);
  d.skip(d.is32bit ? 4 : 8);
  name = d.text_at(d.ptr());
  for (uint32_t& value : values) value = d.u32();
  d.skip(4);
  if (d.offset != header_size(d.is32bit)) throw format_error("d.offset == (d.is32bit ? 96 : 144)");
}

std::string FontData::Export(bool is32bit) const {
  write_block glyph_b, char_b, kerning_b, name_b, main_b;
  write_records(glyph_b, glyphs);
  write_records(char_b, char_defs);
  write_records(kerning_b, kernings);
  tools::writeBytes(name_b, name.data(), name.size());
  const uint8_t zeros[8] = {};
  tools::writeBytes(name_b, zeros, 1);

  const size_t glyph_at = write_vector_header(main_b, is32bit, glyphs.size());
  writePtr(main_b, is32bit, kReserved);
  const size_t char_at = write_vector_header(main_b, is32bit, char_defs.size());
  writePtr(main_b, is32bit, kReserved);
  writePtr(main_b, is32bit, kReserved);
  const size_t kerning_at = write_vector_header(main_b, is32bit, kernings.size());
  tools::writeBytes(main_b, &byte_value, 1);
  tools::writeBytes(main_b, zeros, is32bit ? 3 : 7);
  writePtr(main_b, is32bit, kReserved);
  const size_t name_at = main_b.tellp();
  writePtr(main_b, is32bit, kPlaceholder);
  for (uint32_t value : values) writeVal(main_b, value);
  writeVal(main_b, kReserved);
  if (main_b.tellp() != header_size(is32bit))
    throw std::logic_error("main_b.tellp() == (is32bit ? 96 : 144)");

  byte_stream out;
  // The header goes first because the reader starts at offset 0. With 2 glyphs, 2 characters and 1
  // kerning in 64-bit, the parts start at 0, 144, 164, 180 and 192.
  for (write_block* block : {&main_b, &glyph_b, &char_b, &kerning_b, &name_b}) block->write_to(out);
  patch(main_b, is32bit, glyph_at, glyph_b);
  patch(main_b, is32bit, char_at, char_b);
  patch(main_b, is32bit, kerning_at, kerning_b);
  patch(main_b, is32bit, name_at, name_b);
  return out.take();
}

}  // namespace vldhook::scriptdata::font
