// The engine's font files (glyph, character and kerning tables with a name) in the 32-bit and
// the 64-bit layout: read either, write either. Records are copied byte for byte, never
// interpreted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vldhook::scriptdata::font {

struct glyph {
  std::array<uint8_t, 10> bytes;
};
struct char_def {
  std::array<uint8_t, 8> bytes;
};
struct kerning {
  std::array<uint8_t, 12> bytes;
};

class FontData {
 public:
  FontData() = default;
  // Parses either layout; throws format_error for a short buffer, a read past its end, or a
  // record range or name outside it.
  explicit FontData(std::string_view bytes);

  // Which layout a buffer uses (equal count/capacity pairs of the first two lists mean 32-bit);
  // throws format_error below 50 bytes.
  static bool is32bit(std::string_view bytes);

  // The font in the chosen layout; reserved fields read DE AD BE EF whatever the input held.
  std::string Export(bool is32bit) const;

  std::vector<glyph> glyphs;
  std::vector<char_def> char_defs;
  std::vector<kerning> kernings;
  uint8_t byte_value = 0;
  std::string name;
  std::array<uint32_t, 5> values{};
};

}  // namespace vldhook::scriptdata::font
