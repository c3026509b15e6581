// Fuzz target of the font reader: every input parses or is rejected, and whatever parses is
// exported to a font that reads back to the same data.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "scriptdata/FontData.h"
#include "scriptdata/FormatTools.h"

using vldhook::scriptdata::format_error;
using vldhook::scriptdata::font::FontData;

namespace {

template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].bytes != b[i].bytes) return false;
  return true;
}

bool same_font(const FontData& a, const FontData& b) {
  return same_records(a.glyphs, b.glyphs) && same_records(a.char_defs, b.char_defs) &&
         same_records(a.kernings, b.kernings) && a.byte_value == b.byte_value && a.name == b.name &&
         a.values == b.values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<FontData> font;
  try {
    font = std::make_unique<FontData>(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const format_error&) {
    return 0;
  }
  for (bool is32bit : {true, false}) {
    const std::string out = font->Export(is32bit);
    // Detection takes equal glyph and char_def counts as the 32-bit sign; a 64-bit export is
    // never mistaken, a 32-bit one only reads back when its counts agree.
    const bool readable = !is32bit || font->glyphs.size() == font->char_defs.size();
    if (FontData::is32bit(out) != (is32bit && readable)) {
      std::fprintf(stderr, "export layout not recognised\n");
      std::abort();
    }
    if (readable && !same_font(*font, FontData(out))) {
      std::fprintf(stderr, "font changed by a round trip\n");
      std::abort();
    }
  }
  return 0;
}
