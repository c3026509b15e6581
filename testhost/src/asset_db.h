// The engine's asset database: dsl::DB with its file-system stack, the try_open family that
// finds an asset in the bundles through a resolver, and dsl::MainDB, the scripts' DB object.
// The loader detours and calls these by their mangled names, so every declaration is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "archive.h"
#include "idstring.h"

namespace dsl {

class Allocator {};

namespace DBExt {
// A candidate's language in a resolver's map.
struct Key {
  std::uint64_t language;
  bool operator<(const Key& other) const { return language < other.language; }
};
}  // namespace DBExt

// The engine's sorted flat map: pairs kept in key order.
template <typename K, typename V, typename Compare, typename Alloc>
class SortMap {
 public:
  void insert(const K& key, const V& value);
  const std::vector<std::pair<K, V>>& items() const { return items_; }

 private:
  std::vector<std::pair<K, V>> items_;
};

template <typename K, typename V, typename Compare, typename Alloc>
void SortMap<K, V, Compare, Alloc>::insert(const K& key, const V& value) {
  auto at = items_.begin();
  while (at != items_.end() && Compare()(at->first, key)) ++at;
  items_.insert(at, {key, value});
}

using LanguageMap = SortMap<DBExt::Key, unsigned int, std::less<DBExt::Key>, Allocator>;
// A resolver as a plain function: picks the index of a candidate in [first, last) of the map,
// or -1 for none.
using MapResolver = int(const LanguageMap&, int, int);

// How the bytes are to travel; this engine reads everything synchronously.
class Transport {
 public:
  bool streaming = false;
};

// Picks the copy in the preferred language, else the language-less one, else the first.
class LanguageResolver {
 public:
  std::uint64_t preferred = 0;
};

// Picks the copy whose language matches the property, else as LanguageResolver.
class PropertyMatchResolver {
 public:
  std::uint64_t property = 0;
};

}  // namespace dsl

namespace sound {

// The sound system's resolver: the english copy, else as dsl::LanguageResolver.
class EnglishResolver {};

}  // namespace sound

namespace dsl {

class FileSystemStack {
 public:
  // The loose file at `path` (relative to the game folder) as an archive named by the path;
  // not open when the file cannot be read.
  __attribute__((noinline)) Archive open(const std::string& path) const;
};

class DB {
 public:
  static constexpr std::size_t kFileSystemOffset = 184;

  // The asset (name, ext) from the bundles, the copy chosen by `resolver`; not open when the
  // database has none.
  template <typename Resolver>
  __attribute__((noinline)) Archive try_open(idstring ext, idstring name, const Resolver& resolver,
                                             const Transport& transport);
  // The same from the bottom layer of the bundles (the base game's own).
  template <typename Resolver>
  __attribute__((noinline)) Archive try_open_from_bottom_layer(idstring ext, idstring name,
                                                               const Resolver& resolver,
                                                               const Transport& transport);

  const FileSystemStack& file_system() const { return file_system_; }

  // Holds the layout check: a member, so the private fields can be named.
  static void check_layout();

 private:
  [[maybe_unused]] unsigned char subsystems_[kFileSystemOffset] = {};  // engine bookkeeping
  FileSystemStack file_system_;                                         // 184
};

// A Lua argument as the engine's bindings take it: the state and the stack index.
struct LuaArg {
  lua_State* L;
  int index;
};

class MainDB {
 public:
  // The two idstrings an (ext, name) argument pair names, each an Idstring or a text.
  struct Keys {
    std::uint64_t ext;
    std::uint64_t name;
  };

  // Adds the engine's DB methods to the table on top of the stack.
  __attribute__((noinline)) static void add_members(lua_State* L);
  // Whether the bundles hold the asset that the two arguments name.
  __attribute__((noinline)) bool script_has(LuaArg ext, LuaArg name);
  // The two arguments as idstrings; raises a Lua argument error for another type. Uses no
  // state of the object.
  __attribute__((noinline)) Keys parse_args(LuaArg ext, LuaArg name);

  DB& db() { return db_; }

 private:
  DB db_;
};

}  // namespace dsl

namespace engine {

// The engine's database object of this process.
dsl::MainDB& main_db();

// Opens (ext, name) through try_open variant 1..5 (see README); the result may be not open.
dsl::Archive open_asset(int variant, std::uint64_t ext, std::uint64_t name);

// The whole content of an open archive, read from its start.
std::string read_all(dsl::Archive& archive);

// Registers the global DB (methods filled through MainDB::add_members) in `L`.
void open_db_lib(lua_State* L);

}  // namespace engine
