// The Idstring userdata: made from a text by the global Idstring, compared by value, printed as
// "@ID" and 16 hex digits.
#include "idstring.h"

#include <cstdio>
#include <cstring>

#include "util/idstring_hash.h"

namespace engine {

namespace {

constexpr const char* kMetatable = "Idstring";

std::uint64_t hash_of(lua_State* L, int index) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return vldhook::idstring_hash(text, length);
}

void push_idstring(lua_State* L, std::uint64_t value) {
  void* memory = lua_newuserdata(L, sizeof value);
  std::memcpy(memory, &value, sizeof value);
  luaL_getmetatable(L, kMetatable);
  lua_setmetatable(L, -2);
}

int idstring_new(lua_State* L) {
  push_idstring(L, hash_of(L, 1));
  return 1;
}

int idstring_eq(lua_State* L) {
  lua_pushboolean(L, check_idstring(L, 1) == check_idstring(L, 2));
  return 1;
}

int idstring_tostring(lua_State* L) {
  char text[32];
  std::snprintf(text, sizeof text, "@ID%016llx",
                static_cast<unsigned long long>(check_idstring(L, 1)));
  lua_pushstring(L, text);
  return 1;
}

}  // namespace

void open_idstring_lib(lua_State* L) {
  luaL_newmetatable(L, kMetatable);
  lua_pushcfunction(L, idstring_eq);
  lua_setfield(L, -2, "__eq");
  lua_pushcfunction(L, idstring_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
  lua_pushcfunction(L, idstring_new);
  lua_setglobal(L, "Idstring");
}

std::uint64_t check_idstring(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) return hash_of(L, index);
  void* data = luaL_checkudata(L, index, kMetatable);
  std::uint64_t value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace engine
