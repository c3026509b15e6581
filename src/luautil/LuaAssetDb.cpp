// mox.asset_db.read_file and has_file over the bundle index. A requested language matches
// exactly: it never falls back to the language-less entry, nor the reverse.
#include "luautil/LuaAssetDb.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "dbutil/DB.h"
#include "luautil/luautil.h"
#include "util/idstring_hash.h"

namespace vldhook {

namespace {

using mox::db::DieselDB;
using mox::db::DslFile;

constexpr int kOptions = 3;

struct Request {
  idstring name = 0;
  idstring ext = 0;
  idstring language = 0;  // 0: the entry without a language
};

// Whether options.<key> is truthy; an options argument that is not a table has no keys.
bool option_is_set(lua_State* L, const char* key) {
  if (!lua_istable(L, kOptions)) return false;
  lua_getfield(L, kOptions, key);
  const bool set = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return set;
}

idstring requested_language(lua_State* L) {
  if (!option_is_set(L, "language")) return 0;
  lua_getfield(L, kOptions, "language");
  const idstring language = to_idstring(L, lua_gettop(L), "options.language");
  lua_pop(L, 1);
  return language;
}

// "name.ext" as 16 hex digits each, the form every asset takes in messages.
std::string asset_text(const Request& request) {
  char text[40];
  std::snprintf(text, sizeof text, "%016" PRIx64 ".%016" PRIx64, request.name, request.ext);
  return text;
}

// The index, or a Lua error saying why the game runs without one.
const DieselDB& database(lua_State* L) {
  const DieselDB* db = nullptr;
  std::string reason;
  try {
    db = &DieselDB::Instance();
  } catch (const mox::db::DatabaseUnavailable& e) {
    reason = e.what();
  }
  if (db == nullptr) luaL_error(L, "AssetDB: %s", reason.c_str());
  return *db;
}

const DslFile* find_file(lua_State* L, const Request& request) {
  for (const DslFile* file = database(L).Find(request.name, request.ext); file != nullptr;
       file = file->next) {
    if (file->langId == request.language) return file;
  }
  return nullptr;
}

// The entry's bytes, or the text of the I/O failure that stopped the read.
bool read_bytes(const DslFile& file, std::vector<uint8_t>& bytes, std::string& failure) {
  errno = 0;
  try {
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(file.bundle->path, std::ios::binary);
    bytes = file.ReadContents(in);
    return true;
  } catch (const std::ios_base::failure&) {
    // errno 0: the bundle simply ends before the entry does.
    failure = errno != 0 ? std::strerror(errno) : "unexpected end of file";
    return false;
  }
}

int luaF_asset_db_read_file(lua_State* L) {
  Request request;
  request.name = to_idstring(L, 1, nullptr);
  request.ext = to_idstring(L, 2, nullptr);
  const bool optional = option_is_set(L, "optional");
  request.language = requested_language(L);
  const DslFile* file = find_file(L, request);
  if (file == nullptr) {
    if (optional) {
      lua_pushnil(L);
      return 1;
    }
    const std::string asset = asset_text(request);
    return luaL_error(L, "AssetDB: could not load asset %s - not found in database", asset.c_str());
  }
  if (!file->Found()) {
    const std::string asset = asset_text(request);
    return luaL_error(L, "AssetDB: could not load asset %s - no bundle header names it",
                      asset.c_str());
  }
  std::vector<uint8_t> bytes;
  std::string failure;
  if (!read_bytes(*file, bytes, failure))
    return luaL_error(L, "Failed to read bundle: io error: %s", failure.c_str());
  lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 1;
}

int luaF_asset_db_has_file(lua_State* L) {
  Request request;
  request.name = to_idstring(L, 1, nullptr);
  request.ext = to_idstring(L, 2, nullptr);
  request.language = requested_language(L);
  lua_pushboolean(L, find_file(L, request) != nullptr);
  return 1;
}

const luaL_Reg kAssetDbFunctions[] = {
    {"read_file", lua_safe<luaF_asset_db_read_file>},
    {"has_file", lua_safe<luaF_asset_db_has_file>},
    {nullptr, nullptr}};

}  // namespace

void load_lua_asset_db(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, kAssetDbFunctions);
  lua_setfield(L, -2, "asset_db");
}

}  // namespace vldhook
