// The engine's 64-bit idstring hash of asset names and extensions, the (name, ext) pair that
// names an asset, and the Lua conversion to an idstring. Header and hash source are plain C++
// with no standard-library objects in the interface, so the stand-in host compiles the same
// hash unit against its own C++ library.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace vldhook {

typedef uint64_t idstring;

// 64-bit hash of `length` bytes with seed `level`; bit for bit the engine's hash.
uint64_t Hash64(const uint8_t* bytes, size_t length, uint64_t level);

// Idstring of a text: its bytes as they are, seed 0, no terminator hashed.
idstring idstring_hash(const char* text, size_t length);

// The Lua value at `index` as an idstring: "#" and 16 hex digits is a raw idstring ("!" after
// them reverses its bytes), any other text is hashed. `option` is null for a positional
// argument (strings and numbers accepted) and names the option for a value from an options
// table (strings only). Raises a Lua error on a wrong type or a malformed raw idstring.
idstring to_idstring(lua_State* L, int index, const char* option);

}  // namespace vldhook

namespace mox {

// An asset's two idstrings, name first: the order every asset key in the loader uses.
struct idfile {
  uint64_t name = 0;
  uint64_t ext = 0;

  constexpr idfile() = default;
  constexpr idfile(uint64_t name_, uint64_t ext_) : name(name_), ext(ext_) {}

  // True when both idstrings are 0, the value that means "no asset".
  constexpr bool is_empty() const { return name == 0 && ext == 0; }
};

constexpr bool operator==(const idfile& a, const idfile& b) {
  return a.name == b.name && a.ext == b.ext;
}
constexpr bool operator!=(const idfile& a, const idfile& b) { return !(a == b); }
// Unsigned order by name, then by ext.
constexpr bool operator<(const idfile& a, const idfile& b) {
  return a.name != b.name ? a.name < b.name : a.ext < b.ext;
}

}  // namespace mox
