// Text forms of idstrings in log lines and for Wren: 16 lowercase hexadecimal digits with
// leading zeros, and an asset as name.ext; and the raw notations of the Lua side ("#") and the
// Wren side ("@") read back, one parser each for every place that accepts them.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/idstring_hash.h"

namespace vldhook {

inline std::string hex_idstring(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

inline std::string hex_idfile(const mox::idfile& file) {
  return hex_idstring(file.name) + "." + hex_idstring(file.ext);
}

enum class RawNotation {
  kNotRaw,     // not the notation: the text is hashed
  kRaw,        // the idstring itself
  kMalformed,  // the notation's shape with a character that does not convert
};

// Lua side: "#" and 16 characters, "!" after them for the reversed byte order, converted as a
// standard base-16 number, so `text` must end with a zero byte, as Lua strings do. On
// kMalformed, `stop` is the offset where the conversion stopped.
inline RawNotation parse_lua_raw_idstring(const char* text, size_t length, uint64_t& value,
                                          size_t& stop) {
  constexpr size_t kLength = 17;  // "#" and 16 digits
  if (length == 0 || text[0] != '#') return RawNotation::kNotRaw;
  if (length != kLength && !(length == kLength + 1 && text[kLength] == '!'))
    return RawNotation::kNotRaw;
  char* end = nullptr;
  const uint64_t parsed = std::strtoull(text + 1, &end, 16);
  if (end != text + kLength) {
    stop = static_cast<size_t>(end - text);
    return RawNotation::kMalformed;
  }
  value = length == kLength ? parsed : __builtin_bswap64(parsed);
  return RawNotation::kRaw;
}

// Wren side: "@" and exactly 16 hex digits. Only digits are taken: a library conversion would
// also accept a sign, blanks or "0x" and give another number. An "@" text of another length is
// not the notation. On kMalformed, `stop` is the offset of the first non-digit.
inline RawNotation parse_wren_raw_idstring(const char* text, size_t length, uint64_t& value,
                                           size_t& stop) {
  if (length != 17 || text[0] != '@') return RawNotation::kNotRaw;
  uint64_t parsed = 0;
  for (size_t at = 1; at < length; ++at) {
    const char c = text[at];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      stop = at;
      return RawNotation::kMalformed;
    }
    parsed = parsed << 4 | static_cast<uint64_t>(digit);
  }
  value = parsed;
  return RawNotation::kRaw;
}

}  // namespace vldhook
