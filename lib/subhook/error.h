// The exception the library's internals throw and the hex formatting of its messages.
// Public Hook calls catch it and keep its text for GetError(); it never leaves the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace subhook {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `value` as 0x-prefixed hex with at least `digits` digits.
inline std::string Hex(uint64_t value, int digits = 1) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace subhook
