// Wren asset hooks: the hook records that Wren code keeps per asset, the foreign classes of the
// module "base/native/DB_001", and the answer to the engine's asset opens.
#include "tweaker/db_hooks.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dbutil/DB.h"
#include "dbutil/Datastore.h"
#include "tweaker/wren_blame.h"
#include "tweaker/wrenloader.h"
#include "util/files.h"
#include "util/idstring_text.h"
#include "util/logging.h"

namespace vldhook::tweaker::dbhook {

namespace {

using Logging::LT_ERROR;

constexpr char kModule[] = "base/native/DB_001";

// One hook. At most one source is set at a time; `loader` is released only through the VM
// (clear_sources), never by a destructor, since records may die during a collection.
struct DBTargetFile {
  mox::idfile target;
  bool fallback = false;
  std::optional<std::string> plainFile;
  mox::idfile directBundle;  // both zero: not set
  WrenHandle* loader = nullptr;
  std::string registeredBy;  // the mods whose code registered the hook and set its source,
  std::string sourceBy;      // named by the fatal lines of its loads
};

// Every registered hook, for good: there is no unregistering. Written only under the VM lock
// and hooks_mutex() both, so Wren code reads it under the VM lock alone and an engine loader
// thread under hooks_mutex() alone: an open that a Wren loader does not serve never waits for
// the VM. Never destroyed, as engine loader threads may open assets during static destruction.
std::map<mox::idfile, std::shared_ptr<DBTargetFile>>& overriddenFiles() {
  static auto* files = new std::map<mox::idfile, std::shared_ptr<DBTargetFile>>;
  return *files;
}

// Guards overriddenFiles() and every field of its records, as said there. Taken after the VM
// lock, never before it (the one lock order: docs/internals.md).
std::mutex& hooks_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

using HooksLock = std::lock_guard<std::mutex>;

// What an open needs of a hook, copied out under hooks_mutex().
struct HookView {
  mox::idfile target;
  bool fallback = false;
  std::optional<std::string> plainFile;
  mox::idfile directBundle;
  bool loader = false;
  std::string sourceBy;

  explicit HookView(const DBTargetFile& hook)
      : target(hook.target),
        fallback(hook.fallback),
        plainFile(hook.plainFile),
        directBundle(hook.directBundle),
        loader(hook.loader != nullptr),
        sourceBy(hook.sourceBy) {}
};

// "load_file(_,_)", made once under the VM lock.
WrenHandle* callHandle = nullptr;

// A message in the 1024-byte buffer every log line of this unit is formatted into.
__attribute__((format(printf, 1, 2))) std::string message(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// "@" and 16 hex digits is the idstring itself; any other text is hashed.
uint64_t parseHash(const std::string& text) {
  uint64_t value = 0;
  size_t stop = 0;
  switch (parse_wren_raw_idstring(text.data(), text.size(), value, stop)) {
    case RawNotation::kRaw: return value;
    case RawNotation::kMalformed:
      VLD_FATAL(message("[wren] Invalid hash value '%s': Not a valid ID literal", text.c_str())
                << wren::in_mod(wren::running_mod()));
    case RawNotation::kNotRaw: break;
  }
  return idstring_hash(text.data(), text.size());
}

// "mod 'x'" in a fatal line, or what ran instead of a mod.
std::string who(const std::string& mod) {
  return mod.empty() ? "code outside any mod" : "mod '" + mod + "'";
}

// The asset named by the strings in `slot` and `slot` + 1.
bool idfile_args(WrenVM* vm, int slot, const char* member, mox::idfile& out) {
  std::string name, ext;
  if (!wren::string_arg(vm, slot, (std::string(member) + ": name").c_str(), name) ||
      !wren::string_arg(vm, slot + 1, (std::string(member) + ": ext").c_str(), ext))
    return false;
  out = mox::idfile(parseHash(name), parseHash(ext));
  return true;
}

// The bundle database's entry, or null; a game without a usable database has no entries.
const mox::db::DslFile* find_in_bundles(const mox::idfile& file) {
  try {
    return mox::db::DieselDB::Instance().Find(file.name, file.ext);
  } catch (const mox::db::DatabaseUnavailable&) {
    return nullptr;
  }
}

// A store and the asset's range in it, as handed to the engine.
struct Served {
  std::unique_ptr<MOXAbstractDataStore> store;
  int64_t position = 0;
  int64_t length = 0;
};

// The ending of a fatal line about a hook's load: who set what it serves.
std::string set_by(const std::string& mod) {
  return mod.empty() ? " (hook set outside a mod's code)" : " (hook set by mod '" + mod + "')";
}

Served serve_plain_file(const std::string& path, const HookView& hook) {
  const mox::idfile& target = hook.target;
  Served served;
  int error = 0;
  served.store = MOXFileDataStore::Open(path, &error);
  // A named pipe or device is refused rather than opened: the open would block the engine's
  // loader with the VM lock held.
  if (!served.store)
    VLD_FATAL(message("Failed to open hooked file '%s' while loading %016" PRIx64 ".%016" PRIx64,
                      path.c_str(), target.name, target.ext) +
              (error == vldhook::Util::kNotRegularFile ? ": not a regular file" : "") +
              set_by(hook.sourceBy));
  served.length = static_cast<int64_t>(served.store->size());
  return served;
}

// The asset `source` straight from the bundles, whatever hooks it has itself. An entry that no
// bundle holds, a data file that cannot be opened, or a range past its end is never handed on.
Served serve_from_bundles(const mox::idfile& source, const HookView& hook) {
  const mox::idfile& target = hook.target;
  Served served;
  const mox::db::DslFile* file = find_in_bundles(source);
  if (file && file->Found()) {
    std::unique_ptr<MOXFileDataStore> store = mox::db::DieselDB::Open(*file->bundle);
    const uint64_t size = store ? store->size() : 0;
    const uint64_t length = file->HasLength() ? file->length : size - file->offset;
    if (store && file->offset <= size && length <= size - file->offset) {
      served.position = file->offset;
      served.length = static_cast<int64_t>(length);
      served.store = std::move(store);
      return served;
    }
  }
  VLD_FATAL(message("Failed to open hooked asset file %016" PRIx64 ".%016" PRIx64
                    " while loading %016" PRIx64 ".%016" PRIx64,
                    source.name, source.ext, target.name, target.ext) +
            set_by(hook.sourceBy));
}

// What a DBForeignFile held, copied out before the VM may collect it.
struct LoaderAnswer {
  std::optional<std::string> file;
  mox::idfile asset;
  std::optional<std::string> contents;
};

// The foreign data of a DBAssetHook: one share of its record.
struct DBAssetHook {
  std::shared_ptr<DBTargetFile> record;

  static DBTargetFile& of(WrenVM* vm) {
    return *static_cast<DBAssetHook*>(wrenGetSlotForeign(vm, 0))->record;
  }
  // Every setter clears first; the caller holds hooks_mutex().
  static void clear_sources(WrenVM* vm, DBTargetFile& record) {
    record.sourceBy = wren::running_mod(vm);
    record.plainFile.reset();
    record.directBundle = mox::idfile();
    if (record.loader) wrenReleaseHandle(vm, record.loader);
    record.loader = nullptr;
  }

  static void getFallback(WrenVM* vm) { wrenSetSlotBool(vm, 0, of(vm).fallback); }
  static void setFallback(WrenVM* vm) {
    const bool fallback = wrenGetSlotBool(vm, 1);
    HooksLock hooks(hooks_mutex());
    of(vm).fallback = fallback;
  }

  static void getMode(WrenVM* vm) {
    const DBTargetFile& record = of(vm);
    const char* mode = record.plainFile              ? "plain_file"
                       : !record.directBundle.is_empty() ? "direct_bundle"
                       : record.loader                  ? "wren_loader"
                                                        : "disabled";
    wrenSetSlotString(vm, 0, mode);
  }

  // True when the hook has something to serve (an empty path counts as none).
  static void isEnabled(WrenVM* vm) {
    const DBTargetFile& record = of(vm);
    const bool none = (!record.plainFile || record.plainFile->empty()) &&
                      record.directBundle.is_empty() && !record.loader;
    wrenSetSlotBool(vm, 0, !none);
  }

  static void disable(WrenVM* vm) {
    HooksLock hooks(hooks_mutex());
    clear_sources(vm, of(vm));
  }

  static void getPlainFile(WrenVM* vm) {
    const DBTargetFile& record = of(vm);
    if (!record.plainFile) return wrenSetSlotNull(vm, 0);
    wrenSetSlotBytes(vm, 0, record.plainFile->data(), record.plainFile->size());
  }
  static void setPlainFile(WrenVM* vm) {
    std::string path;
    if (!wren::path_arg(vm, 1, "DBAssetHook.plain_file=(path): path", path)) return;
    DBTargetFile& record = of(vm);
    HooksLock hooks(hooks_mutex());
    clear_sources(vm, record);
    record.plainFile = std::move(path);
  }

  static void getDirectBundle(WrenVM* vm) {
    const DBTargetFile& record = of(vm);
    if (record.directBundle.is_empty()) return wrenSetSlotNull(vm, 0);
    wrenSetSlotString(vm, 0, message("@%016" PRIx64 ".%016" PRIx64, record.directBundle.name,
                                     record.directBundle.ext)
                                 .c_str());
  }
  static void setDirectBundle(WrenVM* vm) {
    mox::idfile source;
    if (!idfile_args(vm, 1, "DBAssetHook.set_direct_bundle", source)) return;
    DBTargetFile& record = of(vm);
    HooksLock hooks(hooks_mutex());
    clear_sources(vm, record);
    record.directBundle = source;
  }

  static void getWrenLoader(WrenVM* vm) {
    const DBTargetFile& record = of(vm);
    if (!record.loader) return wrenSetSlotNull(vm, 0);
    wrenSetSlotHandle(vm, 0, record.loader);
  }
  static void setWrenLoader(WrenVM* vm) {
    DBTargetFile& record = of(vm);
    WrenHandle* loader = wrenGetSlotHandle(vm, 1);
    HooksLock hooks(hooks_mutex());
    clear_sources(vm, record);
    record.loader = loader;
  }

  [[noreturn]] static void allocate(WrenVM*) {
    VLD_FATAL("DBAssetHook cannot be constructed: use DBManager.register_asset_hook"
              << wren::in_mod(wren::running_mod()));
  }
  // Runs inside a collection: drops the share and touches nothing of the VM.
  static void finalize(void* data) { static_cast<DBAssetHook*>(data)->~DBAssetHook(); }
};

// The foreign data of a DBForeignFile: exactly one of the three answers is set.
struct DBForeignFile {
  std::optional<std::string> file;
  mox::idfile asset;
  std::optional<std::string> contents;

  // Makes the object in slot 0 and moves `value` into it; slot 1 is free for the class.
  static void make(WrenVM* vm, DBForeignFile&& value) {
    wrenEnsureSlots(vm, 2);
    wrenGetVariable(vm, kModule, "DBForeignFile", 1);
    new (wrenSetSlotNewForeign(vm, 0, 1, sizeof(DBForeignFile))) DBForeignFile(std::move(value));
  }

  static void ofFile(WrenVM* vm) {
    DBForeignFile value;
    std::string path;
    if (!wren::path_arg(vm, 1, "DBForeignFile.of_file: filename", path)) return;
    value.file = std::move(path);
    make(vm, std::move(value));
  }
  static void ofAsset(WrenVM* vm) {
    DBForeignFile value;
    if (!idfile_args(vm, 1, "DBForeignFile.of_asset", value.asset)) return;
    make(vm, std::move(value));
  }
  // The contents end at the first zero byte.
  static void fromString(WrenVM* vm) {
    DBForeignFile value;
    std::string text;
    if (!wren::string_arg(vm, 1, "DBForeignFile.from_string: str", text)) return;
    value.contents = std::string(text.c_str());
    make(vm, std::move(value));
  }

  [[noreturn]] static void allocate(WrenVM*) {
    VLD_FATAL("DBForeignFile cannot be constructed: use of_file, of_asset or from_string"
              << wren::in_mod(wren::running_mod()));
  }
  static void finalize(void* data) { static_cast<DBForeignFile*>(data)->~DBForeignFile(); }
};

// Calls loader.load_file(name, ext); caller holds the VM lock. Nothing (logged) when the VM is
// busy with another call on this thread: the open was set off by Wren code itself.
std::optional<LoaderAnswer> call_loader(const DBTargetFile& hook) {
  const mox::idfile& target = hook.target;
  WrenVM* vm = wren::get_wren_vm();
  const std::string asset = message("%016" PRIx64 ".%016" PRIx64, target.name, target.ext);
  if (const char* task = wren::busy_with()) {
    VLD_LOG(LT_ERROR, "The Wren loader hook of the asset "
                          << asset << " is not run: the Wren VM is busy with " << task
                          << "; the hook does not serve this load");
    return std::nullopt;
  }
  if (!callHandle) callHandle = wrenMakeCallHandle(vm, "load_file(_,_)");
  wrenEnsureSlots(vm, 3);
  wrenSetSlotHandle(vm, 0, hook.loader);
  wrenSetSlotString(vm, 1, hex_idstring(target.name).c_str());
  wrenSetSlotString(vm, 2, hex_idstring(target.ext).c_str());
  if (wren::call_wren(vm, callHandle, "load_file for the asset " + asset) != WREN_RESULT_SUCCESS)
    VLD_FATAL(message("Wren asset load failed for %016" PRIx64 ".%016" PRIx64
                      ": compile or runtime error!",
                      target.name, target.ext) +
              set_by(hook.sourceBy));
  // Known by its class as bound here, not by its bytes, which another foreign class (Random's
  // state, for one) lets a script write.
  const auto* file =
      static_cast<const DBForeignFile*>(wrenGetSlotForeignOf(vm, 0, DBForeignFile::allocate));
  if (!file) {
    const void* data =
        wrenGetSlotType(vm, 0) == WREN_TYPE_FOREIGN ? wrenGetSlotForeign(vm, 0) : nullptr;
    VLD_FATAL(message("Wren load_file function return invalid class or null - for asset %016" PRIx64
                      ".%016" PRIx64 " ptr %p",
                      target.name, target.ext, data) +
              set_by(hook.sourceBy));
  }
  return LoaderAnswer{file->file, file->asset, file->contents};
}

// The loader's answer; no store when the loader could not run.
Served serve_from_loader(const DBTargetFile& hook) {
  std::optional<LoaderAnswer> answer = call_loader(hook);
  if (!answer) return Served{};
  if (answer->file) return serve_plain_file(*answer->file, HookView(hook));
  if (!answer->asset.is_empty()) return serve_from_bundles(answer->asset, HookView(hook));
  if (!answer->contents) VLD_FATAL("No output contents set for DBForeignFile" << set_by(hook.sourceBy));
  Served served;
  served.store = std::make_unique<MOXStringDataStore>(std::move(*answer->contents));
  served.length = static_cast<int64_t>(served.store->size());
  return served;
}

// DBManager.register_asset_hook(name, ext)
void wrenRegisterAssetHook(WrenVM* vm) {
  std::string name, ext;
  if (!wren::string_arg(vm, 1, "DBManager.register_asset_hook: name", name) ||
      !wren::string_arg(vm, 2, "DBManager.register_asset_hook: ext", ext))
    return;
  const mox::idfile target(parseHash(name), parseHash(ext));
  auto& files = overriddenFiles();
  const std::string mod = wren::running_mod(vm);
  auto found = files.find(target);
  if (found != files.end())
    VLD_FATAL(message("[wren] Duplicate asset registration for %s.%s", name.c_str(), ext.c_str())
              << " (registered first by " << who(found->second->registeredBy) << ", again by "
              << who(mod) << ")");
  auto record = std::make_shared<DBTargetFile>();
  record->target = target;
  record->registeredBy = mod;
  {
    HooksLock hooks(hooks_mutex());
    files.emplace(target, record);
  }
  wrenEnsureSlots(vm, 2);
  wrenGetVariable(vm, kModule, "DBAssetHook", 1);
  new (wrenSetSlotNewForeign(vm, 0, 1, sizeof(DBAssetHook))) DBAssetHook{std::move(record)};
}

// DBManager.load_asset_contents(name, ext): straight from the bundles, no hook consulted.
void wrenLoadAssetContents(WrenVM* vm) {
  mox::idfile asset;
  if (!idfile_args(vm, 1, "DBManager.load_asset_contents", asset)) return;
  const mox::db::DslFile* file = find_in_bundles(asset);
  if (!file) return wrenSetSlotNull(vm, 0);
  if (!file->HasLength() || !file->Found())
    return wren::abort_fiber(
        vm, "Failed to read bundle file, bundle or length not set? Please report to OBRX");
  std::ifstream stream(file->bundle->path, std::ios::binary);
  if (!stream)
    return wren::abort_fiber(
        vm, "Failed to open bundle file containing the asset - " + file->bundle->path);
  std::vector<uint8_t> bytes;
  std::string failure;
  try {
    stream.exceptions(std::ios::failbit | std::ios::eofbit);
    errno = 0;
    bytes = file->ReadContents(stream);
  } catch (const std::ios_base::failure& e) {
    failure = std::string("Failed to read asset - IO error: ") + std::strerror(errno) + " " +
              e.what();
  }
  if (!failure.empty()) return wren::abort_fiber(vm, failure);
  wrenSetSlotBytes(vm, 0, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Method {
  const char* className;
  bool isStatic;
  const char* signature;
  WrenForeignMethodFn function;
};

const Method kMethods[] = {
    {"DBManager", true, "register_asset_hook(_,_)", wrenRegisterAssetHook},
    {"DBManager", true, "load_asset_contents(_,_)", wrenLoadAssetContents},
    {"DBAssetHook", false, "fallback", DBAssetHook::getFallback},
    {"DBAssetHook", false, "fallback=(_)", DBAssetHook::setFallback},
    {"DBAssetHook", false, "mode", DBAssetHook::getMode},
    {"DBAssetHook", false, "enabled", DBAssetHook::isEnabled},
    {"DBAssetHook", false, "disable()", DBAssetHook::disable},
    {"DBAssetHook", false, "plain_file", DBAssetHook::getPlainFile},
    {"DBAssetHook", false, "plain_file=(_)", DBAssetHook::setPlainFile},
    {"DBAssetHook", false, "direct_bundle", DBAssetHook::getDirectBundle},
    {"DBAssetHook", false, "set_direct_bundle(_,_)", DBAssetHook::setDirectBundle},
    {"DBAssetHook", false, "wren_loader", DBAssetHook::getWrenLoader},
    {"DBAssetHook", false, "wren_loader=(_)", DBAssetHook::setWrenLoader},
    {"DBForeignFile", true, "of_file(_)", DBForeignFile::ofFile},
    {"DBForeignFile", true, "of_asset(_,_)", DBForeignFile::ofAsset},
    {"DBForeignFile", true, "from_string(_)", DBForeignFile::fromString},
};

}  // namespace

WrenForeignClassMethods get_db_class_def(const char* module, const char* className) {
  if (std::strcmp(module, kModule) == 0) {
    if (std::strcmp(className, "DBAssetHook") == 0)
      return {DBAssetHook::allocate, DBAssetHook::finalize};
    if (std::strcmp(className, "DBForeignFile") == 0)
      return {DBForeignFile::allocate, DBForeignFile::finalize};
  }
  return {nullptr, nullptr};
}

WrenForeignMethodFn bind_db_method(const char* module, const char* className, bool isStatic,
                                   const char* signature) {
  if (std::strcmp(module, kModule) != 0) return nullptr;
  for (const Method& method : kMethods)
    if (method.isStatic == isStatic && std::strcmp(method.className, className) == 0 &&
        std::strcmp(method.signature, signature) == 0)
      return method.function;
  return nullptr;
}

namespace {

// The hook of `target` as it stands, or nothing.
std::optional<HookView> find_hook(const mox::idfile& target) {
  HooksLock hooks(hooks_mutex());
  auto& files = overriddenFiles();
  auto found = files.find(target);
  if (found == files.end()) return std::nullopt;
  return HookView(*found->second);
}

// A hook whose source is a file or a bundle entry: opened without the VM.
Served serve_without_wren(const HookView& hook) {
  if (hook.plainFile) return serve_plain_file(*hook.plainFile, hook);
  return serve_from_bundles(hook.directBundle, hook);
}

// A hook that held a Wren loader when it was looked up. Under the VM lock, which setters hold
// too, the record is read again: it may have been given another source meanwhile.
Served serve_with_wren(const mox::idfile& target, bool fallback) {
  wren::VMLock lock = wren::lock_wren_vm();
  std::shared_ptr<DBTargetFile> record;
  {
    HooksLock hooks(hooks_mutex());
    record = overriddenFiles().find(target)->second;  // hooks are never unregistered
  }
  const DBTargetFile& hook = *record;
  if (hook.fallback && !fallback) return Served{};
  if (hook.loader) return serve_from_loader(hook);
  const HookView view(hook);
  if (view.plainFile || !view.directBundle.is_empty()) return serve_without_wren(view);
  return Served{};
}

}  // namespace

bool hook_asset_load(const mox::idfile& target, MOXAbstractDataStore*& store, int64_t& position,
                     int64_t& length, std::string&, bool fallback) {
  store = nullptr;
  position = 0;
  length = 0;
  const std::optional<HookView> hook = find_hook(target);
  if (!hook || (hook->fallback && !fallback)) return false;
  Served served;
  if (hook->plainFile || !hook->directBundle.is_empty())
    served = serve_without_wren(*hook);
  else if (hook->loader)
    served = serve_with_wren(target, fallback);
  if (!served.store) return false;
  store = served.store.release();
  position = served.position;
  length = served.length;
  return true;
}

}  // namespace vldhook::tweaker::dbhook
