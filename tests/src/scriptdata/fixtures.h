// Test fixtures for the scriptdata and font formats, laid out byte by byte from the file formats
// and independently of the writers: a little-endian byte builder, scriptdata documents and fonts
// in either layout, with the positions of their fields for corrupting them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scriptdata/FontData.h"

namespace sdtest {

// Appends little-endian values; put_* overwrite at a position.
class Bytes {
 public:
  Bytes& u8(uint8_t value);
  Bytes& u32(uint32_t value);
  Bytes& u64(uint64_t value);
  Bytes& f32(float value);
  // A pointer-sized field: 4 bytes in the 32-bit layout, 8 in the 64-bit one.
  Bytes& ptr(bool is32bit, uint64_t value);
  Bytes& raw(std::string_view bytes);
  Bytes& zeros(size_t count);
  void put_u32(size_t at, uint32_t value);
  void put_ptr(size_t at, bool is32bit, uint64_t value);
  size_t size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

inline const uint8_t* data_of(const std::string& bytes) {
  return reinterpret_cast<const uint8_t*>(bytes.data());
}

uint32_t get_u32(const std::string& bytes, size_t at);
uint64_t get_u64(const std::string& bytes, size_t at);
uint64_t get_ptr(const std::string& bytes, size_t at, bool is32bit);

// A reference: type tag in bits 24..31, list index below.
constexpr uint32_t ref(int tag, uint32_t index = 0) { return uint32_t(tag) << 24 | index; }

struct TablePlan {
  uint32_t metatable = 0xFFFFFFFF;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // key and value references
};

struct DocPlan {
  std::vector<float> numbers;
  std::vector<std::string> strings;  // stored as given, then a zero byte
  std::vector<std::array<float, 3>> vectors;
  std::vector<std::array<float, 4>> quaternions;
  std::vector<uint64_t> idstrings;
  std::vector<TablePlan> tables;
  uint32_t root = 0;
};

// A scriptdata document and where its parts lie.
struct BuiltDoc {
  std::string bytes;
  bool is32bit;
  std::array<size_t, 6> list_at;   // first element of each list, in file order of the lists
  std::vector<size_t> entries_at;  // each table's entry pairs
  size_t ptr() const { return is32bit ? 4 : 8; }
  // Position of list `list`'s header (0 numbers ... 5 tables).
  size_t header_at(int list) const { return ptr() + size_t(list) * (8 + 2 * ptr()); }
  size_t root_at() const { return is32bit ? 100 : 152; }
  size_t string_record_at(size_t i) const { return list_at[1] + i * 2 * ptr(); }
  size_t table_record_at(size_t i) const { return list_at[5] + i * (is32bit ? 20 : 32); }
};

// Lays `plan` out in a different order than the writer uses (data lists, then records, entry
// pairs and texts last), with capacities above the counts and junk in every field the reader
// must not look at (except the 64-bit layout's reserved list words, which detection needs zero).
BuiltDoc build_document(const DocPlan& plan, bool is32bit);

// A document with every item type, two equal strings at different indices used as keys, a
// table key, a self reference and a reference to a table further down the list.
DocPlan rich_document();

struct FontPlan {
  size_t glyphs = 0, char_defs = 0, kernings = 0;
  uint8_t byte_value = 0;
  std::string name;
  std::array<uint32_t, 5> values{};
  uint32_t reserved = 0;  // what the reserved fields hold
};

// A font file laid out from the format, data in the order name, kernings, char_defs, glyphs.
std::string build_font(const FontPlan& plan, bool is32bit);
// The FontData the reader must produce for `plan` (records follow a fixed byte pattern).
vldhook::scriptdata::font::FontData expected_font(const FontPlan& plan);

}  // namespace sdtest
