// The asset detours and the Lua functions that register files. Every detour takes its own hook
// out for the call, then runs the common order: Wren hooks, registered files, the engine's
// bundles, Wren fallback hooks. The try_open detours run on engine loader threads, so their
// hooks are thread-safe and the table is locked.
#include "assets.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "dbutil/Datastore.h"
#include "elf_utils.h"
#include "hook.h"
#include "host_archive.h"
#include "host_symbols.h"
#include "libcxxstring.h"
#include "luautil/luautil.h"
#include "pending.h"
#include "scriptdata/FontData.h"
#include "scriptdata/ScriptData.h"
#include "subhook.h"
#include "util/barrier.h"
#include "util/files.h"
#include "util/idstring_text.h"
#include "util/logging.h"

namespace mox {

namespace {

// A Lua argument as the engine's bindings take it.
struct LuaArg {
  lua_State* L;
  int index;
};
// What the engine's parse_args returns: the two idstrings, ext first.
struct ArgKeys {
  uint64_t ext;
  uint64_t name;
};

using try_open_fn = void* (*)(void* archive, void* db, const uint64_t* ext, const uint64_t* name,
                              const void* resolver, const void* transport);
using add_members_fn = void (*)(lua_State* L);
using script_has_fn = bool (*)(void* self, LuaArg ext, LuaArg name);
using parse_args_fn = ArgKeys (*)(void* self, LuaArg ext, LuaArg name);
using fs_open_fn = void* (*)(void* archive, const void* stack, const libcxxstring* path);

constexpr size_t kFileSystemStackOffset = 184;
constexpr int kTryOpenCount = host_symbols::kTryOpenCount;

constexpr const char* kAddMembersSymbol = host_symbols::kAddMembers;
constexpr const char* kScriptHasSymbol = host_symbols::kScriptHas;
constexpr const char* kParseArgsSymbol = host_symbols::kParseArgs;
constexpr const char* kFsOpenSymbol = host_symbols::kFsOpen;
constexpr const char* const* kTryOpenSymbols = host_symbols::kTryOpen;

add_members_fn host_add_members = nullptr;
script_has_fn host_script_has = nullptr;
parse_args_fn host_parse_args = nullptr;
fs_open_fn host_fs_open = nullptr;
try_open_fn host_try_open[kTryOpenCount] = {};

}  // namespace

// Created at library load with the other detours, destroyed (taken out) at exit.
subhook::Hook dslDbAddMembersDetour;
subhook::Hook mainDbScriptHasDetour;
subhook::Hook dslDbTryOpenDetours[kTryOpenCount];

void CustomAssets::set(const idfile& key, asset_t asset) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[key] = std::move(asset);
}

void CustomAssets::remove(const idfile& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}

std::optional<asset_t> CustomAssets::find(const idfile& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

CustomAssets& custom_assets() {
  static CustomAssets table;
  return table;
}

namespace {

// Gives the Wren asset hooks their turn; on success the archive is built over their store. An
// exception of any type from them is logged and counts as no answer: the engine's own order
// goes on.
bool try_hook_load(void* archive, const idfile& key, bool fallback) {
  MOXAbstractDataStore* store = nullptr;
  int64_t start = 0;
  int64_t length = 0;
  std::string name;
  bool answered = false;
  std::string failure;
  if (!vldhook::catch_all(
          [&] { answered = pending::hook_asset_load(key, store, start, length, name, fallback); },
          failure))
    vldhook::log_barrier_failure(("Wren asset hooks of " + vldhook::hex_idfile(key)).c_str(),
                                 failure);
  if (!answered) return false;
  // The engine's own lookup left an archive that is not open: it goes before the new one.
  if (fallback) host_archive::destroy(archive);
  host_archive::construct(archive, libcxxstring(name), store, start, length);
  return true;
}

void* dt_dsl_db_try_open_hook(int n, void* archive, void* db, const uint64_t* ext,
                              const uint64_t* name, const void* resolver, const void* transport) {
  const idfile key(*name, *ext);
  if (try_hook_load(archive, key, false)) return archive;
  if (const std::optional<asset_t> entry = custom_assets().find(key)) {
    open_custom_asset(archive, db, entry->path, entry->type);
    return archive;
  }
  host_try_open[n](archive, db, ext, name, resolver, transport);
  if (!host_archive::is_open(archive)) try_hook_load(archive, key, true);
  return archive;
}

template <int N>
void* dt_dsl_db_try_open_hook_n(void* archive, void* db, const uint64_t* ext,
                                const uint64_t* name, const void* resolver,
                                const void* transport) {
  subhook::ScopedHookRemove guard(&dslDbTryOpenDetours[N]);
  return dt_dsl_db_try_open_hook(N, archive, db, ext, name, resolver, transport);
}

constexpr try_open_fn kTryOpenDetours[kTryOpenCount] = {
    dt_dsl_db_try_open_hook_n<0>, dt_dsl_db_try_open_hook_n<1>, dt_dsl_db_try_open_hook_n<2>,
    dt_dsl_db_try_open_hook_n<3>, dt_dsl_db_try_open_hook_n<4>};

// The idstring in the first 8 bytes of a full userdata; a smaller one holds none.
uint64_t check_idstring_userdata(lua_State* L, int index) {
  luaL_checktype(L, index, LUA_TUSERDATA);
  if (lua_objlen(L, index) < sizeof(uint64_t)) luaL_typerror(L, index, "Idstring");
  uint64_t value;
  std::memcpy(&value, lua_touserdata(L, index), sizeof value);
  return value;
}

// Arguments 2 (ext) and 3 (name) as the table's key.
idfile check_key(lua_State* L) {
  const uint64_t ext = check_idstring_userdata(L, 2);
  const uint64_t name = check_idstring_userdata(L, 3);
  return idfile(name, ext);
}

// The asset type that options.recode_type (argument 5) asks for; plain when absent or not text.
asset_t::asset_type recode_type_of(lua_State* L) {
  if (!lua_istable(L, 5)) return asset_t::plain;
  lua_getfield(L, 5, "recode_type");
  const int kind = lua_type(L, -1);
  if (kind != LUA_TSTRING && kind != LUA_TNUMBER) {
    lua_pop(L, 1);
    return asset_t::plain;
  }
  const std::string text = lua_tostring(L, -1);
  lua_pop(L, 1);
  if (text == "scriptdata") return asset_t::scriptdata;
  if (text == "font") return asset_t::font;
  luaL_error(L, "Unknown recode type '%s'", text.c_str());
  return asset_t::plain;
}

// DB:create_entry(ext, name, path): registers a plain file; further arguments are ignored.
int luaF_create_entry(lua_State* L) {
  const idfile key = check_key(L);
  const std::string path = vldhook::check_path_arg(L, 4);
  custom_assets().set(key, asset_t{path, asset_t::plain});
  return 0;
}

// mox.db_create_entry(ext, name, path [, options]): as create_entry, recoded as asked.
int luaF_create_entry_ex(lua_State* L) {
  const idfile key = check_key(L);
  const std::string path = vldhook::check_path_arg(L, 4);
  const asset_t::asset_type type = recode_type_of(L);
  custom_assets().set(key, asset_t{path, type});
  return 0;
}

// DB:remove_entry(ext, name): forgets the entry, if there is one.
int luaF_remove_entry(lua_State* L) {
  custom_assets().remove(check_key(L));
  return 0;
}

bool dt_maindb_script_has(void* self, LuaArg ext, LuaArg name) {
  subhook::ScopedHookRemove guard(&mainDbScriptHasDetour);
  // The engine's parse_args may raise a Lua error for bad arguments: that one must pass.
  const ArgKeys keys = host_parse_args(nullptr, ext, name);
  bool registered = false;
  const idfile key(keys.name, keys.ext);
  vldhook::guarded("registered asset lookup",
                   [&] { registered = custom_assets().find(key).has_value(); });
  return registered || host_script_has(self, ext, name);
}

void dt_dsl_db_add_members(lua_State* L) {
  subhook::ScopedHookRemove guard(&dslDbAddMembersDetour);
  lua_pushcfunction(L, vldhook::lua_safe<luaF_create_entry>);
  lua_setfield(L, -2, "create_entry");
  lua_pushcfunction(L, vldhook::lua_safe<luaF_remove_entry>);
  lua_setfield(L, -2, "remove_entry");
  host_add_members(L);
}

[[noreturn]] void fail_registered(const std::string& path, const std::string& reason = {}) {
  const std::string message =
      "Cannot open registered asset " + path + (reason.empty() ? "" : ": " + reason);
  VLD_LOG(vldhook::Logging::LT_ERROR, message);
  throw std::runtime_error(message);
}

// A file that exists but cannot be read (a directory, a pipe, a read error) is reported like
// a missing one, so the log names the file the engine's own report cannot name.
bool read_whole_file(const std::string& path, std::string& bytes) {
  try {
    bytes = vldhook::Util::GetRegularFileContents(path);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

template <typename T>
T* resolve(const char* symbol) {
  void* address = elf_utils::find_sym(symbol);
  if (address == nullptr)
    VLD_LOG(vldhook::Logging::LT_WARN, "asset hooks: engine function " << symbol << " not found");
  return reinterpret_cast<T*>(address);
}

void warn_not_detoured(const subhook::Hook& hook) {
  VLD_LOG(vldhook::Logging::LT_WARN, "cannot detour asset function: " << hook.GetError());
}

// A detour called on one thread at a time, in whichever mode its target allows.
void install(subhook::Hook& hook, void* target, void* detour, const char* name) {
  if (target == nullptr) return;
  if (!install_detour(hook, target, detour, name)) warn_not_detoured(hook);
}

// A detour that engine loader threads reach concurrently: the thread-safe mode or none, as a
// written and restored jump would let other threads past the detour meanwhile.
void install_thread_safe(subhook::Hook& hook, void* target, void* detour) {
  if (target == nullptr) return;
  const subhook::HookOptions options = subhook::HookOption64BitJump | subhook::HookOptionThreadSafe;
  if (!hook.Install(target, detour, options)) warn_not_detoured(hook);
}

}  // namespace

std::string recode_asset(const std::string& bytes, asset_t::asset_type type) {
  if (type == asset_t::scriptdata) {
    vldhook::scriptdata::ScriptData document(bytes.size(),
                                             reinterpret_cast<const uint8_t*>(bytes.data()));
    return document.GetRoot()->Serialise(false);
  }
  if (type == asset_t::font) return vldhook::scriptdata::font::FontData(bytes).Export(false);
  return bytes;
}

void open_custom_asset(void* archive, void* db, const std::string& path,
                       asset_t::asset_type type) {
  // The engine opens a plain file itself, and would wait forever on a named pipe.
  vldhook::Util::FileDescriptor file;
  struct stat info {};
  if (const int error = vldhook::Util::OpenRegularFile(path, file, info); error != 0)
    fail_registered(path, error == vldhook::Util::kNotRegularFile ? "not a regular file" : "");
  file.reset();
  if (type == asset_t::plain) {
    const libcxxstring name(path);
    host_fs_open(archive, static_cast<char*>(db) + kFileSystemStackOffset, &name);
    return;
  }
  std::string bytes;
  if (!read_whole_file(path, bytes)) fail_registered(path);
  std::string recoded;
  try {
    recoded = recode_asset(bytes, type);
  } catch (const std::exception& e) {
    // The exception goes on to the engine, whose report cannot name the file.
    VLD_LOG(vldhook::Logging::LT_ERROR, "Cannot recode registered asset " << path << ": " << e.what());
    throw;
  }
  auto store = std::make_unique<StringDataStore>(std::move(recoded));
  const auto size = static_cast<int64_t>(store->size());
  host_archive::construct(archive, libcxxstring(path), store.release(), 0, size);
}

void init_asset_hook() {
  host_add_members = resolve<void(lua_State*)>(kAddMembersSymbol);
  host_script_has = resolve<bool(void*, LuaArg, LuaArg)>(kScriptHasSymbol);
  host_parse_args = resolve<ArgKeys(void*, LuaArg, LuaArg)>(kParseArgsSymbol);
  host_fs_open = resolve<void*(void*, const void*, const libcxxstring*)>(kFsOpenSymbol);
  for (int i = 0; i < kTryOpenCount; ++i)
    host_try_open[i] = resolve<void*(void*, void*, const uint64_t*, const uint64_t*, const void*,
                                     const void*)>(kTryOpenSymbols[i]);

  install(dslDbAddMembersDetour, reinterpret_cast<void*>(host_add_members),
          reinterpret_cast<void*>(dt_dsl_db_add_members), "dsl::MainDB::add_members");
  if (host_parse_args != nullptr)
    install(mainDbScriptHasDetour, reinterpret_cast<void*>(host_script_has),
            reinterpret_cast<void*>(dt_maindb_script_has), "dsl::MainDB::script_has");
  // Engine loader threads open assets concurrently: these jumps stay in place and each thread
  // takes its hook out for itself only. Without the file layer no registered file can be opened.
  if (host_fs_open == nullptr) return;
  for (int i = 0; i < kTryOpenCount; ++i)
    install_thread_safe(dslDbTryOpenDetours[i], reinterpret_cast<void*>(host_try_open[i]),
                        reinterpret_cast<void*>(kTryOpenDetours[i]));
}

void asset_add_lua_members(lua_State* L) {
  lua_getglobal(L, "mox");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, vldhook::lua_safe<luaF_create_entry_ex>);
    lua_setfield(L, -2, "db_create_entry");
  } else {
    VLD_LOG(vldhook::Logging::LT_WARN, "no mox table: mox.db_create_entry not set");
  }
  lua_pop(L, 1);
}

}  // namespace mox
