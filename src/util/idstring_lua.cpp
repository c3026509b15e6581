// to_idstring: a Lua value (hashed text or raw "#" notation) as an idstring. Kept apart from
// the hash unit because it needs the loader's Lua binding, which the stand-in host lacks.
#include "obrix/lua_api.h"
#include "util/idstring_hash.h"
#include "util/idstring_text.h"

namespace vldhook {

namespace {

// The text at `index`; an options-table value must already be a string, not a number.
const char* text_of(lua_State* L, int index, const char* option, size_t& length) {
  if (option == nullptr) return luaL_checklstring(L, index, &length);
  if (lua_type(L, index) != LUA_TSTRING) {
    luaL_error(L, "Invalid type '%s' to OBRX DB function opt '%s' - needed string",
               lua_typename(L, lua_type(L, index)), option);
  }
  return lua_tolstring(L, index, &length);
}

}  // namespace

idstring to_idstring(lua_State* L, int index, const char* option) {
  size_t length = 0;
  const char* text = text_of(L, index, option, length);
  idstring value = 0;
  size_t stop = 0;
  switch (parse_lua_raw_idstring(text, length, value, stop)) {
    case RawNotation::kRaw: return value;
    case RawNotation::kMalformed:
      luaL_error(L, "Failed to parse raw idstring '%s': parsing stopped at '%s'", text, text + stop);
      return 0;
    case RawNotation::kNotRaw: break;
  }
  return idstring_hash(text, length);
}

}  // namespace vldhook
