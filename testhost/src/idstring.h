// dsl::idstring, the engine's 64-bit asset-name hash as a value type, and its Lua face: the
// Idstring userdata, whose first 8 bytes hold the hash (mods and the loader read it there).
#pragma once

#include <cstdint>

#include <lua.hpp>

namespace dsl {

class idstring {
 public:
  explicit idstring(std::uint64_t value = 0) : value_(value) {}
  // User-provided: the engine passes idstrings by value, which this ABI does by reference.
  idstring(const idstring& other) : value_(other.value_) {}
  idstring& operator=(const idstring& other) {
    value_ = other.value_;
    return *this;
  }
  ~idstring() {}

  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

}  // namespace dsl

namespace engine {

// Registers the global Idstring(text) and the userdata's metatable in `L`.
void open_idstring_lib(lua_State* L);

// The idstring at `index`: an Idstring userdata, or a text the engine hashes. Raises a Lua
// argument error for anything else.
std::uint64_t check_idstring(lua_State* L, int index);

}  // namespace engine
