// The engine's idstring hash: the published lookup8 byte hash, unchanged.
#include "idstring_hash.h"

namespace vldhook {

namespace {

// Twelve subtract-subtract-xor steps over (a, b, c); the steps updating a and c
// shift right, those updating b shift left.
inline void mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= (c >> 43);
  b -= c; b -= a; b ^= (a << 9);
  c -= a; c -= b; c ^= (b >> 8);
  a -= b; a -= c; a ^= (c >> 38);
  b -= c; b -= a; b ^= (a << 23);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 35);
  b -= c; b -= a; b ^= (a << 49);
  c -= a; c -= b; c ^= (b >> 11);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 18);
  c -= a; c -= b; c ^= (b >> 22);
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t Hash64(const uint8_t* bytes, size_t length, uint64_t level) {
  uint64_t a = level, b = level, c = 0x9e3779b97f4a7c13ULL;
  size_t left = length;
  while (left >= 24) {
    a += load_le64(bytes);
    b += load_le64(bytes + 8);
    c += load_le64(bytes + 16);
    mix64(a, b, c);
    bytes += 24;
    left -= 24;
  }
  c += length;
  // The low byte of c holds the length, so the tail's bytes 16..22 start at bit 8.
  for (size_t i = 0; i < left; ++i) {
    uint64_t byte = bytes[i];
    if (i < 8)
      a += byte << (8 * i);
    else if (i < 16)
      b += byte << (8 * (i - 8));
    else
      c += byte << (8 * (i - 15));
  }
  mix64(a, b, c);
  return c;
}

idstring idstring_hash(const char* text, size_t length) {
  return Hash64(reinterpret_cast<const uint8_t*>(text), length, 0);
}

}  // namespace vldhook
