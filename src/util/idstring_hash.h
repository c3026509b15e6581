// The engine's 64-bit idstring hash of asset names and extensions.
// Header and source are plain C++ with no standard-library objects in the interface,
// so the stand-in host compiles the same unit against its own C++ library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vldhook {

typedef uint64_t idstring;

// 64-bit hash of `length` bytes with seed `level`; bit for bit the engine's hash.
uint64_t Hash64(const uint8_t* bytes, size_t length, uint64_t level);

// Idstring of a text: its bytes as they are, seed 0, no terminator hashed.
idstring idstring_hash(const char* text, size_t length);

}  // namespace vldhook
