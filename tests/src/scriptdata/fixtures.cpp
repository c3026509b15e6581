// Scriptdata documents and font files built from their file formats, for the reader and writer
// tests, the seed corpus and the end-to-end tests.
#include "fixtures.h"

#include <cstring>

namespace sdtest {

Bytes& Bytes::u8(uint8_t value) {
  bytes_.push_back(char(value));
  return *this;
}

// Shifting instead of copying memory fixes the order on any host: 0x01020304 is stored as 04 03 02
// 01.
Bytes& Bytes::u32(uint32_t value) {
  for (int i = 0; i < 4; ++i) u8(uint8_t(value >> (8 * i)));
  return *this;
}

Bytes& Bytes::u64(uint64_t value) {
  u32(uint32_t(value));
  return u32(uint32_t(value >> 32));
}

// Stores the bit pattern, not a converted number: 1.5f is 0x3FC00000 and becomes 00 00 C0 3F.
Bytes& Bytes::f32(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return u32(bits);
}

// The 32-bit layout drops the upper half of the value without complaint.
Bytes& Bytes::ptr(bool is32bit, uint64_t value) {
  return is32bit ? u32(uint32_t(value)) : u64(value);
}

// The length is passed explicitly, so zero bytes inside the text are kept.
Bytes& Bytes::raw(std::string_view bytes) {
  bytes_.append(bytes.data(), bytes.size());
  return *this;
}

Bytes& Bytes::zeros(size_t count) {
  bytes_.append(count, '\0');
  return *this;
}

// Overwrites only and never grows the buffer: the field must have been appended before, and at()
// throws std::out_of_range for a position past the end.
void Bytes::put_u32(size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_.at(at + i) = char(value >> (8 * i));
}

void Bytes::put_ptr(size_t at, bool is32bit, uint64_t value) {
  put_u32(at, uint32_t(value));
  if (!is32bit) put_u32(at + 4, uint32_t(value >> 32));
}

// Starts at the highest byte and shifts the earlier ones up. The uint8_t cast matters where char
// is signed: without it a byte such as 0xFF would extend its sign over the upper bits.
uint32_t get_u32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | uint8_t(bytes.at(at + i));
  return value;
}

uint64_t get_u64(const std::string& bytes, size_t at) {
  return uint64_t(get_u32(bytes, at)) | uint64_t(get_u32(bytes, at + 4)) << 32;
}

uint64_t get_ptr(const std::string& bytes, size_t at, bool is32bit) {
  return is32bit ? get_u32(bytes, at) : get_u64(bytes, at);
}

namespace {

constexpr uint32_t kJunk = 0x5A5A5A5A;

// The six list headers and the root reference; list offsets are patched later.
void write_header(Bytes& out, const DocPlan& plan, bool is32bit) {
  // The order here is the list number used by header_at and start_list: 0 numbers, 1 strings, 2
  // vectors, 3 quaternions, 4 idstrings, 5 tables.
  const size_t counts[] = {plan.numbers.size(),     plan.strings.size(),   plan.vectors.size(),
                           plan.quaternions.size(), plan.idstrings.size(), plan.tables.size()};
  out.ptr(is32bit, 0);
  for (size_t count : counts) {
    // A capacity three above the count exposes a reader that takes the wrong one of the two as the
    // list length.
    out.u32(uint32_t(count)).u32(uint32_t(count + 3));
    out.ptr(is32bit, 0).ptr(is32bit, is32bit ? kJunk : 0);
  }
  // Six headers of 8 + 2p bytes follow the leading pointer field, which puts the root at 4 + 6 *
  // 16 = 100 or 8 + 6 * 24 = 152, as root_at() says.
  out.u32(plan.root);
}

}  // namespace

BuiltDoc build_document(const DocPlan& plan, bool is32bit) {
  Bytes out;
  BuiltDoc doc{{}, is32bit, {}, {}};
  write_header(out, plan, is32bit);
  // Must run directly before the first element of a list is appended, since it takes the current
  // size as the list's start. It patches the offset field, 8 bytes into the header after count and
  // capacity. An empty list gets the position where the next data begins.
  auto start_list = [&](int list) {
    doc.list_at[size_t(list)] = out.size();
    out.put_ptr(doc.header_at(list) + 8, is32bit, out.size());
  };
  start_list(0);
  for (float number : plan.numbers) out.f32(number);
  start_list(2);
  for (const auto& vector : plan.vectors)
    for (float component : vector) out.f32(component);
  start_list(3);
  for (const auto& quaternion : plan.quaternions)
    for (float component : quaternion) out.f32(component);
  start_list(4);
  for (uint64_t id : plan.idstrings) out.u64(id);
  start_list(1);
  // The first field is junk and the second is the text offset, patched once the texts are placed.
  for (size_t i = 0; i < plan.strings.size(); ++i) out.ptr(is32bit, 0xA5A5A5A5).ptr(is32bit, 0);
  start_list(5);
  for (const TablePlan& table : plan.tables) {
    if (is32bit)
      out.u32(table.metatable);
    else
      out.u64(uint64_t(0xABCD0000) << 32 | table.metatable);  // only the low half counts
    out.u32(uint32_t(table.entries.size())).u32(uint32_t(table.entries.size() + 1));
    out.ptr(is32bit, 0).ptr(is32bit, 0xC3C3C3C3);
  }
  // Entry pairs come after all table records, because table_record_at() needs the records to lie
  // side by side. The offset field follows the metatable and two counts: 4 + 8 = 12 or 8 + 8 = 16
  // bytes into the record.
  for (size_t i = 0; i < plan.tables.size(); ++i) {
    doc.entries_at.push_back(out.size());
    out.put_ptr(doc.table_record_at(i) + (is32bit ? 12 : 16), is32bit, out.size());
    for (const auto& [key, value] : plan.tables[i].entries) out.u32(key).u32(value);
  }
  for (size_t i = 0; i < plan.strings.size(); ++i) {
    out.put_ptr(doc.string_record_at(i) + doc.ptr(), is32bit, out.size());
    out.raw(plan.strings[i]).u8(0);
  }
  doc.bytes = out.str();
  return doc;
}

// ref(4, 1) and ref(4, 2) are the two equal "name" keys. ref(8, 1) is the table key and ref(8, 0),
// the root itself, its value. The middle table refers on to table 2, which is empty and keeps the
// default metatable value.
DocPlan rich_document() {
  DocPlan plan;
  plan.numbers = {1.5f, -2.0f, 1e30f};
  plan.strings = {"Meta", "name", "name", "solo"};
  plan.vectors = {{1, 2, 3}};
  plan.quaternions = {{0, 0, 0, 1}};
  plan.idstrings = {0x11df684c9591b7e0ULL};
  TablePlan root;
  root.metatable = 0;
  root.entries = {{ref(4, 1), ref(3, 0)}, {ref(4, 2), ref(3, 1)}, {ref(3, 0), ref(5, 0)},
                  {ref(7, 0), ref(6, 0)}, {ref(1), ref(8, 1)},    {ref(8, 1), ref(8, 0)},
                  {ref(4, 0), ref(8, 0)}, {ref(2), ref(3, 2)},    {ref(4, 3), ref(0)}};
  TablePlan middle;
  middle.metatable = 0;
  middle.entries = {{ref(4, 1), ref(8, 2)}};
  plan.tables = {root, middle, TablePlan{}};
  plan.root = ref(8, 0);
  return plan;
}

namespace {

// Byte k of record i is i * step + k * 7 + base, cut to 8 bits: for step 31 and base 1, byte 3 of
// record 2 is 62 + 21 + 1 = 84. Neighbouring records differ, so a shifted or swapped read shows
// up.
template <class Record>
Record pattern_record(size_t index, unsigned step, unsigned base) {
  Record record;
  for (size_t k = 0; k < record.bytes.size(); ++k)
    record.bytes[k] = uint8_t(index * step + k * 7 + base);
  return record;
}

template <class Record>
void append_records(Bytes& out, size_t count, unsigned step, unsigned base) {
  for (size_t i = 0; i < count; ++i) {
    Record record = pattern_record<Record>(i, step, base);
    out.raw(
        std::string_view(reinterpret_cast<const char*>(record.bytes.data()), record.bytes.size()));
  }
}

}  // namespace

// The step and base of each record type must stay the same as in build_font, or the tests compare
// two different patterns.
vldhook::scriptdata::font::FontData expected_font(const FontPlan& plan) {
  using namespace vldhook::scriptdata::font;
  FontData font;
  for (size_t i = 0; i < plan.glyphs; ++i) font.glyphs.push_back(pattern_record<glyph>(i, 31, 1));
  for (size_t i = 0; i < plan.char_defs; ++i)
    font.char_defs.push_back(pattern_record<char_def>(i, 17, 2));
  for (size_t i = 0; i < plan.kernings; ++i)
    font.kernings.push_back(pattern_record<kerning>(i, 13, 3));
  font.byte_value = plan.byte_value;
  font.name = plan.name;
  font.values = plan.values;
  return font;
}

std::string build_font(const FontPlan& plan, bool is32bit) {
  using namespace vldhook::scriptdata::font;
  // The 64-bit layout repeats the value in both halves, so 0x01020304 fills all 8 bytes with
  // non-zero data.
  const uint64_t reserved = is32bit ? plan.reserved : uint64_t(plan.reserved) << 32 | plan.reserved;
  Bytes out;
  auto vector_header = [&](size_t count) {
    out.u32(uint32_t(count)).u32(uint32_t(count)).ptr(is32bit, 0).ptr(is32bit, reserved);
  };
  const size_t p = is32bit ? 4 : 8;
  // Positions of the offset fields to patch. With p = 4 they are 8, 28, 52 and 68, with p = 8 they
  // are 8, 40, 80 and 112. They follow from the appends below, so a field added there moves them.
  const size_t glyph_at = 8, char_at = 16 + 3 * p, kerning_at = 24 + 7 * p, name_at = 24 + 11 * p;
  vector_header(plan.glyphs);
  out.ptr(is32bit, reserved);
  vector_header(plan.char_defs);
  out.ptr(is32bit, reserved).ptr(is32bit, reserved);
  vector_header(plan.kernings);
  // The byte value is filled up to pointer size with non-zero padding, which a reader must skip.
  out.u8(plan.byte_value).raw(std::string(is32bit ? 3 : 7, '\x77'));
  out.ptr(is32bit, reserved).ptr(is32bit, 0);
  for (uint32_t value : plan.values) out.u32(value);
  out.u32(plan.reserved);

  // The blocks are placed in the reverse of the order Export uses, so a reader that assumes an
  // order instead of following the offsets fails.
  out.put_ptr(name_at, is32bit, out.size());
  out.raw(plan.name).u8(0);
  out.put_ptr(kerning_at, is32bit, out.size());
  append_records<kerning>(out, plan.kernings, 13, 3);
  out.put_ptr(char_at, is32bit, out.size());
  append_records<char_def>(out, plan.char_defs, 17, 2);
  out.put_ptr(glyph_at, is32bit, out.size());
  append_records<glyph>(out, plan.glyphs, 31, 1);
  return out.str();
}

}  // namespace sdtest
