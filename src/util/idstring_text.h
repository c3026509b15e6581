// Text forms of idstrings in log lines and for Wren: 16 lowercase hexadecimal digits with
// leading zeros, and an asset as name.ext.
#pragma once

#include <cinttypes>
#include <cstdio>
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

}  // namespace vldhook
