// to_idstring: a Lua value (hashed text or raw "#" notation) as an idstring. Kept apart from
// the hash unit because it needs the loader's Lua binding, which the stand-in host lacks.
#include <cstdlib>

#include "lua_api.h"
#include "util/idstring_hash.h"

namespace vldhook {

namespace {

constexpr size_t kRawLength = 17;  // "#" and 16 hex digits

// The text at `index`; an options-table value must already be a string, not a number.
const char* text_of(lua_State* L, int index, const char* option, size_t& length) {
  if (option == nullptr) return luaL_checklstring(L, index, &length);
  if (lua_type(L, index) != LUA_TSTRING) {
    luaL_error(L, "Invalid type '%s' to OBRX DB function opt '%s' - needed string",
               lua_typename(L, lua_type(L, index)), option);
  }
  return lua_tolstring(L, index, &length);
}

bool is_raw_notation(const char* text, size_t length) {
  if (length == 0 || text[0] != '#') return false;
  return length == kRawLength || (length == kRawLength + 1 && text[kRawLength] == '!');
}

// The 16 hex digits after "#"; with the "!" form the printed byte order was reversed.
idstring parse_raw(lua_State* L, const char* text, size_t length) {
  char* end = nullptr;
  const idstring value = std::strtoull(text + 1, &end, 16);
  if (end != text + kRawLength)
    luaL_error(L, "Failed to parse raw idstring '%s': parsing stopped at '%s'", text, end);
  return length == kRawLength ? value : __builtin_bswap64(value);
}

}  // namespace

idstring to_idstring(lua_State* L, int index, const char* option) {
  size_t length = 0;
  const char* text = text_of(L, index, option, length);
  if (is_raw_notation(text, length)) return parse_raw(L, text, length);
  return idstring_hash(text, length);
}

}  // namespace vldhook
