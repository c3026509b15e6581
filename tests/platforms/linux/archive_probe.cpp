// A native library loaded into the stand-in host for the archive boundary test. Built from the
// loader's own sources (libstdc++ side): it builds a host-layout name and a loader data store,
// has the host construct its archive over them, and reads the bytes back through the host.
#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dbutil/Datastore.h"
#include "elf_utils.h"
#include "host_archive.h"
#include "libcxxstring.h"
#include "obrix/lua_api.h"

namespace {

int destroyed_stores = 0;

// Store kinds whose destruction the test can see.
class CountedStringStore : public MOXStringDataStore {
 public:
  using MOXStringDataStore::MOXStringDataStore;
  ~CountedStringStore() override { ++destroyed_stores; }
};

class CountedCustomStore : public mox::StringDataStore {
 public:
  using mox::StringDataStore::StringDataStore;
  ~CountedCustomStore() override { ++destroyed_stores; }
};

int open_descriptors() {
  int count = 0;
  if (DIR* directory = opendir("/proc/self/fd")) {
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
  }
  return count;
}

std::string check_bytes(lua_State* L, int index) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return std::string(text, length);
}

// A new store of `kind` over `payload` (a path for "file"), or null for "none".
void* make_store(lua_State* L, const std::string& kind, const std::string& payload) {
  if (kind == "file") {
    std::unique_ptr<MOXFileDataStore> store = MOXFileDataStore::Open(payload);
    if (!store) luaL_error(L, "cannot open %s", payload.c_str());
    return static_cast<MOXAbstractDataStore*>(store.release());
  }
  if (kind == "string")
    return static_cast<MOXAbstractDataStore*>(new CountedStringStore(std::string(payload)));
  if (kind == "custom")
    return static_cast<dsl::CustomDataStore*>(new CountedCustomStore(payload));
  if (kind == "none") return nullptr;
  luaL_error(L, "unknown store kind %s", kind.c_str());
  return nullptr;
}

}  // namespace

extern "C" {

// archive_read(kind, payload, name, start, size, chunk): builds the host archive over a new
// store, reads `size` bytes through checked_read_raw in pieces of `chunk`, destroys it.
// Returns the bytes, the archive's size and position fields after the reads, whether it was
// open, and whether destroying it released the store.
__attribute__((visibility("default"))) int archive_read(lua_State* L) {
  static const bool symbols_read = (mox::elf_utils::init(), true);
  (void)symbols_read;
  const std::string kind = check_bytes(L, 1);
  const std::string payload = check_bytes(L, 2);
  const mox::libcxxstring name(check_bytes(L, 3));
  const int64_t start = luaL_checkinteger(L, 4);
  const int64_t size = luaL_checkinteger(L, 5);
  const uint64_t chunk = static_cast<uint64_t>(luaL_checkinteger(L, 6));
  const int descriptors = open_descriptors();
  const int destroyed = destroyed_stores;
  std::string bytes(static_cast<size_t>(size), '\0');
  uint64_t size_field = 0;
  int64_t position_field = 0;
  bool open = false;
  {
    dsl::Archive archive(name, make_store(L, kind, payload), start, size);
    open = mox::host_archive::is_open(archive.raw());
    for (uint64_t done = 0; open && done < static_cast<uint64_t>(size); done += chunk) {
      const uint64_t n = std::min<uint64_t>(chunk, static_cast<uint64_t>(size) - done);
      archive.checked_read_raw(reinterpret_cast<uint8_t*>(&bytes[done]), n);
    }
    size_field = mox::host_archive::size_of(archive.raw());
    position_field = mox::host_archive::position_of(archive.raw());
  }
  const bool released = kind == "file" ? open_descriptors() == descriptors
                                       : destroyed_stores == destroyed + (kind == "none" ? 0 : 1);
  lua_pushlstring(L, bytes.data(), bytes.size());
  lua_pushnumber(L, static_cast<lua_Number>(size_field));
  lua_pushnumber(L, static_cast<lua_Number>(position_field));
  lua_pushboolean(L, open);
  lua_pushboolean(L, released);
  return 5;
}

// archive_read_after_truncate(path, name, start, size, length): opens a file store, cuts the
// file to `length` bytes, then has the host read `size` bytes from `start` in one piece.
__attribute__((visibility("default"))) int archive_read_after_truncate(lua_State* L) {
  static const bool symbols_read = (mox::elf_utils::init(), true);
  (void)symbols_read;
  const std::string path = check_bytes(L, 1);
  const mox::libcxxstring name(check_bytes(L, 2));
  const int64_t start = luaL_checkinteger(L, 3);
  const int64_t size = luaL_checkinteger(L, 4);
  void* store = make_store(L, "file", path);
  if (truncate(path.c_str(), luaL_checkinteger(L, 5)) != 0) luaL_error(L, "truncate failed");
  std::string bytes(static_cast<size_t>(size), '\0');
  dsl::Archive archive(name, store, start, size);
  archive.checked_read_raw(reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
  return 0;
}

}  // extern "C"
