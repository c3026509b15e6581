// The one Wren VM: creation, lock, module loading, foreign binding, and the foreign methods of
// Logger, IO and Internal.
#include "tweaker/wrenloader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "plugins/plugins.h"
#include "tweaker/db_hooks.h"
#include "tweaker/wren_blame.h"
#include "tweaker/wren_environment.h"
#include "tweaker/wren_generated_src.h"
#include "tweaker/wren_lua_interface.h"
#include "tweaker/wren_module_names.h"
#include "tweaker/wren_obrx_utils.h"
#include "tweaker/wrenxml.h"
#include "tweaker/xmltweaker.h"
#include "util/barrier.h"
#include "util/files.h"
#include "util/idstring_text.h"
#include "util/logging.h"

namespace vldhook::wren {

using Logging::LT_ERROR;
using Logging::LT_LOG;
using Logging::LT_WARN;

namespace {

// Starts the VM on demand by interpreting a one-line root module that imports the base mod, and
// serves what the VM asks for from then on. An import passes through resolve, which decides
// whether the importer may have it, and then load_module, which takes built-in text before a file
// under mods. A foreign declaration goes to bind_method or bind_class. Scripts register their mods
// through Internal, and that table steers where later modules are read from. Calls made through
// call_wren and interpret_wren are timed by the watchdog thread, which shares its state under its
// own mutex, not the VM lock.
const char kBaseFile[] = "mods/base/wren/base.wren";

struct ModData {
  std::string name;
  std::string scripts_root;
};

// Everything below is read and written only under the VM lock.
WrenVM* vm_handle = nullptr;
bool available = true;
std::map<std::string, ModData> mod_metadata;
// The task of the call into the VM under way, owned by its CallTask; null while none runs.
const std::string* current_task = nullptr;

// Never destroyed: engine loader threads may still parse while static objects go away.
std::recursive_mutex& vm_mutex() {
  static std::recursive_mutex* mutex = new std::recursive_mutex;
  return *mutex;
}

// The watchdog of calls into the VM: one detached thread, started with the VM, that interrupts
// a call running past the limit. Its mutex comes after every other lock but the logger's (the
// one lock order: docs/internals.md).
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* watchdog = new Watchdog;  // never destroyed, like the VM it watches
    return *watchdog;
  }

  // Counted rather than assumed single: a call made while another runs is refused before it
  // gets here, but if one ever nested it would be timed as the outermost one. Without a limit
  // no thread is started and nothing is ever interrupted.
  void enter(WrenVM* vm) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (depth_++ > 0) return;
    vm_ = vm;
    started_ = Clock::now();
    fired_ = false;
    wrenSetInterrupt(vm, false);
    if (!running_ && limit_seconds_ > 0) {
      running_ = true;
      std::thread([this] { watch(); }).detach();
    }
  }

  void leave(WrenVM* vm) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While an outer call still runs, an interrupt already raised is left standing, since it is
    // meant for that call too.
    if (--depth_ > 0) return;
    wrenSetInterrupt(vm, false);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Sleeps a whole limit while no call runs (no wake-up per call), so a stuck call is
  // stopped between one and two limits after it began.
  void watch() {
    const auto limit = std::chrono::seconds(limit_seconds_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const bool active = depth_ > 0 && !fired_;
      wake_.wait_until(lock, active ? started_ + limit : Clock::now() + limit);
      if (depth_ == 0 || fired_ || Clock::now() - started_ < limit) continue;
      fired_ = true;
      // Logged first: the stopped call may end the process as soon as it sees the interrupt.
      VLD_LOG(LT_ERROR, "Wren code ran for more than "
                            << limit_seconds_ << (limit_seconds_ == 1 ? " second" : " seconds")
                            << " without returning: stopped (MOX_WREN_TIME_LIMIT sets the limit)");
      wrenSetInterrupt(vm_, true);
    }
  }

  const int limit_seconds_ = call_limit_seconds();
  std::mutex mutex_;
  std::condition_variable wake_;  // never notified: the watchdog wakes on its own deadlines
  int depth_ = 0;
  WrenVM* vm_ = nullptr;
  Clock::time_point started_;
  bool fired_ = false;
  bool running_ = false;
};

// Pairs enter with leave on every way out of the scope, which keeps the depth balanced.
class WatchedCall {
 public:
  explicit WatchedCall(WrenVM* vm) : vm_(vm) { Watchdog::instance().enter(vm); }
  ~WatchedCall() { Watchdog::instance().leave(vm_); }
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

 private:
  WrenVM* vm_;
};

// Marks the VM busy with `task` for the duration of one call into it.
class CallTask {
 public:
  explicit CallTask(const std::string& task) { current_task = &task; }
  ~CallTask() { current_task = nullptr; }
  CallTask(const CallTask&) = delete;
  CallTask& operator=(const CallTask&) = delete;
};

// A call that may start now: false, logged, while another one runs on this thread.
bool may_start(const std::string& task) {
  if (!current_task) return true;
  VLD_LOG(LT_ERROR, "Wren call refused: " << task << " cannot start while the Wren VM is busy with "
                                          << *current_task);
  return false;
}

// The outcome of a run that reported `result`: a run left waiting is a failed one. Its line
// names the module (and so the mod) of the code that gave control away.
WrenInterpretResult finished(WrenVM* vm, WrenInterpretResult result, const std::string& task,
                             bool* not_returned) {
  const char* module = nullptr;
  const bool pending = result == WREN_RESULT_SUCCESS && wrenLastRunPending(vm, &module);
  if (not_returned) *not_returned = pending;
  if (!pending) return result;
  std::string where;
  if (module) {
    // "__root" (a script run on its own) belongs to no mod.
    const std::string mod = mod_of_module(module);
    where = std::string(" (left waiting in the module ") + module;
    if (!mod.empty()) where += " of the mod " + mod;
    where += ")";
    blame_module(module);
  }
  VLD_LOG(LT_ERROR, "Wren code did not return from "
                        << task
                        << ": it yielded, suspended its fiber or transferred to another fiber"
                        << where);
  return WREN_RESULT_RUNTIME_ERROR;
}

// MOX_WREN_TIME_LIMIT as seconds: a whole number from 0 to INT_MAX, else -1.
int parse_limit(const char* text) {
  if (!text || *text < '0' || *text > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

// Uses malloc because the results are freed by free_source or by the VM, not with delete. The
// terminator is copied too; null means that memory ran out.
char* copy_text(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

const char* resolve(WrenVM* vm, const char* importer, const char* name) {
  try {
    const Resolution resolved = resolve_module(importer, name);
    if (resolved.refusal.empty())
      return resolved.name == name ? name : copy_text(resolved.name);
    wrenRefuseImport(vm, resolved.refusal.c_str());
  } catch (const std::bad_alloc&) {
    wrenRefuseImport(vm, "out of memory");
  }
  return nullptr;
}

// Set as onComplete only for sources made by copy_text; built-in texts are not heap copies of ours
// and must not come here.
void free_source(WrenVM*, const char*, WrenLoadModuleResult result) {
  std::free(const_cast<char*>(result.source));
}

// The old base mod's XML loader names a variable "continue", a keyword of the language now.
void patch_continue(const std::string& name, std::string& text) {
  // Both the module name and the telltale declaration must match, so other modules and newer
  // versions of the loader stay untouched.
  if (name != "base/private/xml_loader" ||
      text.find("var continue = dive_tweak_elem") == std::string::npos)
    return;
  // Replaces every occurrence, also within longer words. The search resumes at the replaced spot,
  // and the text shrinks by 4 bytes each time, so the loop ends.
  for (size_t at = text.find("continue"); at != std::string::npos; at = text.find("continue", at))
    text.replace(at, 8, "cont");
  VLD_LOG(LT_WARN,
          "Patching around an old use of the variable name 'continue'. Please update your "
          "basemod.");
}

WrenLoadModuleResult load_module(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  lookup_builtin_wren_src(name, &result.source);
  if (result.source) return result;
  std::string text;
  try {
    text = Util::GetRegularFileContents(module_file(name));
  } catch (const std::runtime_error&) {
    return result;  // the VM reports the module as missing
  }
  patch_continue(name, text);
  result.source = copy_text(text);
  if (result.source) result.onComplete = free_source;
  return result;
}

void report_error(WrenVM* vm, WrenErrorType type, const char* module, int line,
                  const char* message) {
  VLD_LOG(LT_LOG, "[WREN ERR] " << (module ? module : "<unknown>") << ":" << line << " ] "
                                << message);
  blame_error(vm, type, module);
}

// Logger.log(text)
void log(WrenVM* vm) {
  std::string text;
  if (string_arg(vm, 1, "Logger.log: text", text)) VLD_LOG(LT_LOG, "[WREN] " << text);
}

// Logger.warning(text), Logger.error(text): the line of Logger.log at the warning or error
// level, naming the module that called instead of the loader's source.
template <Logging::LogType type>
void log_at(WrenVM* vm) {
  std::string text;
  if (!string_arg(vm, 1, type == LT_WARN ? "Logger.warning: text" : "Logger.error: text", text))
    return;
  Logging::LogWriter writer(frame_module(vm, 0), 0, type);
  writer << "[WREN] " << text;
  writer.write();
}

// IO.listDirectory(path, dirs)
void io_listDirectory(WrenVM* vm) {
  std::string path;
  if (!path_arg(vm, 1, "IO.listDirectory: path", path)) return;
  const bool dirs = wrenGetSlotBool(vm, 2);
  const std::vector<std::string> names = Util::GetDirectoryContents(path, dirs);
  // Slot 0 takes the list and slot 2 carries one entry at a time. Both arguments have been read by
  // now, so overwriting them is harmless.
  wrenEnsureSlots(vm, 3);
  wrenSetSlotNewList(vm, 0);
  for (const std::string& entry : names) {
    if (entry == "." || entry == "..") continue;
    wrenSetSlotBytes(vm, 2, entry.data(), entry.size());
    // Index -1 appends, which keeps the order of the directory listing.
    wrenInsertInList(vm, 0, -1, 2);
  }
}

// IO.info(path)
void io_info(WrenVM* vm) {
  std::string path;
  if (!path_arg(vm, 1, "IO.info: path", path)) return;
  switch (Util::GetFileType(path)) {
    case Util::FT_NONE: wrenSetSlotString(vm, 0, "none"); break;
    case Util::FT_DIRECTORY: wrenSetSlotString(vm, 0, "dir"); break;
    default: wrenSetSlotString(vm, 0, "file"); break;
  }
}

// IO.read(path)
void io_read(WrenVM* vm) {
  std::string path;
  if (!path_arg(vm, 1, "IO.read: path", path)) return;
  std::string text;
  try {
    text = Util::GetRegularFileContents(path);
  } catch (const std::system_error&) {
    VLD_EXIT("Wren IO.read: Could not load file " << path << in_mod(running_mod(vm)));
  } catch (const std::runtime_error&) {
    // A named pipe or a device: reading it could block the game with the VM lock held.
    VLD_EXIT("Wren IO.read: Could not load file " << path << ": not a regular file"
                                                   << in_mod(running_mod(vm)));
  }
  wrenSetSlotBytes(vm, 0, text.data(), text.size());
}

// IO.try_read(path, max_bytes): the file, or null when it is missing, no regular file or larger
// than max_bytes. Unlike IO.read it never ends the game: for files a mod may have got wrong.
void io_try_read(WrenVM* vm) {
  std::string path;
  if (!path_arg(vm, 1, "IO.try_read: path", path)) return;
  if (wrenGetSlotType(vm, 2) != WREN_TYPE_NUM || !(wrenGetSlotDouble(vm, 2) >= 0)) {
    wrenSetSlotString(vm, 0, "IO.try_read: max_bytes must be a number of at least 0");
    wrenAbortFiber(vm, 0);
    return;
  }
  const double max_bytes = wrenGetSlotDouble(vm, 2);
  const size_t limit = max_bytes < 9.0e18 ? static_cast<size_t>(max_bytes) : SIZE_MAX;
  std::string text;
  if (Util::ReadRegularFile(path, text, limit) != 0) {
    wrenSetSlotNull(vm, 0);
    return;
  }
  wrenSetSlotBytes(vm, 0, text.data(), text.size());
}

// IO.idstring_hash(data)
void io_idstring_hash(WrenVM* vm) {
  std::string data;
  if (!string_arg(vm, 1, "IO.idstring_hash: data", data)) return;
  // Gives bare hex digits without "@", unlike Utils.normalise_hash, and a text that starts with
  // "@" is hashed like any other.
  wrenSetSlotString(vm, 0, hex_idstring(idstring_hash(data.data(), data.size())).c_str());
}

// IO.load_plugin(filename): null when the load waits for the next frame (off the game thread,
// or inside a state's bootstrap or the plugins' updates). Whatever the plugin throws fails the
// fiber; no exception may unwind through the interpreter.
void io_load_plugin(WrenVM* vm) {
  std::string file;
  if (!path_arg(vm, 1, "IO.load_plugin: filename", file)) return;
  bool loaded = false;
  std::string failure;
  if (catch_all([&] { loaded = mox::plugins::LoadPluginOrDefer(file); }, failure)) {
    if (!loaded) wrenSetSlotNull(vm, 0);
    return;
  }
  abort_fiber(vm, "LoadPlugin: " + file + " : " + failure);
}

// IO.dynamic_import(path)
void io_dynamic_import(WrenVM* vm) {
  std::string path;
  if (string_arg(vm, 1, "IO.dynamic_import: path", path)) wrenImportModule(vm, 1);
}

// IO.has_native_module(name)
void io_has_native_module(WrenVM* vm) {
  const char* source = nullptr;
  std::string name;
  if (!string_arg(vm, 1, "IO.has_native_module: name", name)) return;
  lookup_builtin_wren_src(name.c_str(), &source);
  wrenSetSlotBool(vm, 0, source != nullptr);
}

// Internal.tweaker_enabled=(value)
void internal_set_tweaker_enabled(WrenVM* vm) {
  tweaker::set_tweaker_enabled(wrenGetSlotBool(vm, 1));
}

// Internal.register_mod_v1(name, scripts_root)
void internal_register_mod_v1(WrenVM* vm) {
  char message[64];
  for (int slot = 1; slot <= 2; ++slot) {
    const WrenType type = wrenGetSlotType(vm, slot);
    if (type == WREN_TYPE_STRING) continue;
    std::snprintf(message, sizeof message, "Invalid mod data: %s is non-string type %d",
                  slot == 1 ? "name" : "scripts_root", static_cast<int>(type));
    abort_fiber(vm, message);
    return;
  }
  const std::string name = slot_bytes(vm, 1);
  const std::string scripts_root = slot_bytes(vm, 2);
  // Module names begin with the mod's folder name and read files under its scripts root: a
  // name no module can begin with, or a root outside the mod folder, is a mistake.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) !=
                                                          std::string::npos) {
    abort_fiber(vm, "Invalid mod data: name '" + name + "' is not a mod folder name");
    return;
  }
  const std::string refusal = scripts_root_refusal(scripts_root);
  if (!refusal.empty()) {
    abort_fiber(vm, "Invalid mod data: scripts_root '" + scripts_root + "' of mod '" + name +
                        "': " + refusal);
    return;
  }
  mod_metadata[name] = ModData{name, scripts_root};
}

// Internal.warn_bad_mod(name, err)
void internal_warn_bad_mod(WrenVM* vm) {
  std::string name, error;
  // The || stops at the first bad argument, so the fiber is failed only once.
  if (!string_arg(vm, 1, "Internal.warn_bad_mod: name", name) ||
      !string_arg(vm, 2, "Internal.warn_bad_mod: err", error))
    return;
  VLD_LOG(LT_ERROR, "Failed to load Wren mod file '" << name << "': '" << error << "'");
}

// Internal.sort_bytewise(list): sorts a list of strings in place, byte by byte. The base mod
// orders mod ids with it as base.lua's table.sort does; a comparator written in Wren cost
// 50 ms for 1,000 ids at the first XML parse. Fails the fiber, list untouched, on a non-string.
void internal_sort_bytewise(WrenVM* vm) {
  if (wrenGetSlotType(vm, 1) != WREN_TYPE_LIST) {
    abort_fiber(vm, "Internal.sort_bytewise: list must be a List");
    return;
  }
  const int count = wrenGetListCount(vm, 1);
  wrenEnsureSlots(vm, 3);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    wrenGetListElement(vm, 1, i, 2);
    if (wrenGetSlotType(vm, 2) != WREN_TYPE_STRING) {
      abort_fiber(vm, "Internal.sort_bytewise: element " + std::to_string(i) + " is not a String");
      return;
    }
    texts.push_back(slot_bytes(vm, 2));
  }
  // std::string compares as unsigned bytes (char_traits<char>), as C's strcmp does for Lua.
  std::sort(texts.begin(), texts.end());
  for (int i = 0; i < count; ++i) {
    const std::string& text = texts[static_cast<size_t>(i)];
    wrenSetSlotBytes(vm, 2, text.data(), text.size());
    wrenSetListElement(vm, 1, i, 2);
  }
  wrenSetSlotNull(vm, 0);
}

// One row of the table below. The three texts are compared exactly, so a signature must be spelled
// as Wren builds it, such as "info(_)" for one argument.
struct LocalMethod {
  const char* module;
  const char* className;
  const char* signature;
  WrenForeignMethodFn function;
};

// All static.
const LocalMethod kLocalMethods[] = {
    {"base/native", "Logger", "log(_)", log},
    {"base/native", "Logger", "warning(_)", log_at<LT_WARN>},
    {"base/native", "Logger", "error(_)", log_at<LT_ERROR>},
    {"base/native", "IO", "listDirectory(_,_)", io_listDirectory},
    {"base/native", "IO", "info(_)", io_info},
    {"base/native", "IO", "read(_)", io_read},
    {"base/native", "IO", "try_read(_,_)", io_try_read},
    {"base/native", "IO", "idstring_hash(_)", io_idstring_hash},
    {"base/native", "IO", "load_plugin(_)", io_load_plugin},
    {"base/native", "IO", "has_native_module(_)", io_has_native_module},
    {"base/native", "IO", "dynamic_import(_)", io_dynamic_import},
    {"base/native/internal_001", "Internal", "tweaker_enabled=(_)", internal_set_tweaker_enabled},
    {"base/native/internal_001", "Internal", "register_mod_v1(_,_)", internal_register_mod_v1},
    {"base/native/internal_001", "Internal", "warn_bad_mod(_,_)", internal_warn_bad_mod},
    {"base/native/internal_001", "Internal", "sort_bytewise(_)", internal_sort_bytewise},
};

WrenForeignMethodFn bind_method(WrenVM*, const char* module, const char* className,
                                bool isStatic, const char* signature) {
  using Binder = WrenForeignMethodFn (*)(const char*, const char*, bool, const char*);
  static const Binder kBinders[] = {
      tweaker::wrenxml::bind_wxml_method, tweaker::dbhook::bind_db_method,
      tweaker::lua_io::bind_wren_lua_method, tweaker::wren_env::bind_wren_env_method,
      tweaker::wren_utils::bind_wren_utils_method};
  // The first binder that returns a function wins; each gives null for what it does not implement.
  for (Binder binder : kBinders)
    if (WrenForeignMethodFn function = binder(module, className, isStatic, signature))
      return function;
  // The table does not record staticness, so an instance method with a matching signature has to
  // be turned away here.
  if (!isStatic) return nullptr;
  for (const LocalMethod& method : kLocalMethods)
    if (std::strcmp(method.module, module) == 0 && std::strcmp(method.className, className) == 0 &&
        std::strcmp(method.signature, signature) == 0)
      return method.function;
  return nullptr;
}

WrenForeignClassMethods bind_class(WrenVM*, const char* module, const char* className) {
  WrenForeignClassMethods methods = tweaker::wrenxml::get_XML_class_def(module, className);
  // Two nulls mean that the class is not XML, and the database unit gets the last word.
  if (methods.allocate || methods.finalize) return methods;
  return tweaker::dbhook::get_db_class_def(module, className);
}

// Every foreign method and allocator runs behind this barrier: an exception of any type that
// leaves one fails the calling fiber with its text instead of unwinding the interpreter (and
// the engine's frames behind it).
void call_foreign(WrenVM* vm, WrenForeignMethodFn method) {
  std::string failure;
  if (catch_all([&] { method(vm); }, failure)) return;
  std::string ignored;
  catch_all([&] { abort_fiber(vm, failure); }, ignored);
}

WrenVM* create_vm() {
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.errorFn = report_error;
  config.resolveModuleFn = resolve;
  config.loadModuleFn = load_module;
  config.bindForeignMethodFn = bind_method;
  config.bindForeignClassFn = bind_class;
  config.callForeignFn = call_foreign;
  return wrenNewVM(&config);
}

}  // namespace

VMLock lock_wren_vm() { return VMLock(vm_mutex()); }

WrenVM* get_wren_vm() {
  VMLock lock = lock_wren_vm();
  if (vm_handle) return vm_handle;
  if (available && Util::GetFileType(kBaseFile) == Util::FT_NONE) {
    VLD_LOG(LT_WARN, "Wren base file not found, Wren VM disabled - the basemod may be corrupted");
    available = false;
  }
  if (!available) return nullptr;
  // Stored before the base module runs: its foreign methods may ask for the VM again.
  vm_handle = create_vm();
  start_blame();
  if (interpret_wren(vm_handle, "__root", " import \"base/base\" ",
                     std::string("the start-up of the base mod (") + kBaseFile + ")") !=
      WREN_RESULT_SUCCESS)
    VLD_FATAL("Wren init failed: compile or runtime error!" << in_mod(blamed_mod()));
  return vm_handle;
}

WrenInterpretResult run_module(const char* module, const char* source) {
  VMLock lock = lock_wren_vm();
  if (!vm_handle) vm_handle = create_vm();
  return interpret_wren(vm_handle, module, source, std::string("the module ") + module);
}

WrenInterpretResult call_wren(WrenVM* vm, WrenHandle* method, const std::string& task,
                              bool* not_returned) {
  if (not_returned) *not_returned = false;
  if (!may_start(task)) return WREN_RESULT_RUNTIME_ERROR;
  CallTask busy(task);
  WatchedCall watched(vm);
  return finished(vm, wrenCall(vm, method), task, not_returned);
}

WrenInterpretResult interpret_wren(WrenVM* vm, const char* module, const char* source,
                                   const std::string& task) {
  if (!may_start(task)) return WREN_RESULT_RUNTIME_ERROR;
  CallTask busy(task);
  WatchedCall watched(vm);
  return finished(vm, wrenInterpret(vm, module, source), task, nullptr);
}

const char* busy_with() { return current_task ? current_task->c_str() : nullptr; }

int call_limit_seconds() {
  static const int limit = [] {
    const char* text = std::getenv("MOX_WREN_TIME_LIMIT");
    if (!text) return kDefaultCallLimitSeconds;
    const int parsed = parse_limit(text);
    if (parsed < 0) {
      VLD_LOG(LT_WARN, "MOX_WREN_TIME_LIMIT='" << text
                           << "' is not a whole number of seconds: Wren calls stay limited to "
                           << kDefaultCallLimitSeconds << " seconds");
      return kDefaultCallLimitSeconds;
    }
    if (parsed == 0)
      VLD_LOG(LT_LOG, "MOX_WREN_TIME_LIMIT=0: Wren calls are not limited in time");
    else
      VLD_LOG(LT_LOG, "MOX_WREN_TIME_LIMIT: Wren calls are limited to " << parsed << " seconds");
    return parsed;
  }();
  return limit;
}

const char* frame_module(WrenVM* vm, int depth) {
  if (depth < 0) return nullptr;
  return wrenGetFrameModule(vm, depth);
}

void abort_fiber(WrenVM* vm, const std::string& message) {
  // Slot 0 is also the receiver and the result, so callers return right after this and leave the
  // slot alone.
  wrenSetSlotBytes(vm, 0, message.data(), message.size());
  wrenAbortFiber(vm, 0);
}

bool string_arg(WrenVM* vm, int slot, const char* what, std::string& out) {
  if (wrenGetSlotType(vm, slot) != WREN_TYPE_STRING) {
    abort_fiber(vm, std::string(what) + " must be a string");
    return false;
  }
  out = slot_bytes(vm, slot);
  return true;
}

bool path_arg(WrenVM* vm, int slot, const char* what, std::string& out) {
  if (!string_arg(vm, slot, what, out)) return false;
  // The system would end the path at the zero byte and act on another one.
  if (!Util::HoldsZeroByte(out)) return true;
  abort_fiber(vm, std::string(what) + " holds a zero byte");
  return false;
}

// The bytes belong to the VM's string, so they are copied out before later VM calls can collect
// it.
std::string slot_bytes(WrenVM* vm, int slot) {
  int length = 0;
  const char* bytes = wrenGetSlotBytes(vm, slot, &length);
  return std::string(bytes, static_cast<size_t>(length));
}

std::string module_file(const std::string& name) {
  // "mymod/ui/menu" splits at the first "/" and gives "mods/mymod/wren/ui/menu.wren" by default; a
  // bare "mymod" serves as both parts and gives "mods/mymod/wren/mymod.wren".
  const size_t slash = name.find('/');
  const std::string mod = slash == std::string::npos ? name : name.substr(0, slash);
  const std::string rest = slash == std::string::npos ? name : name.substr(slash + 1);
  auto found = mod_metadata.find(mod);
  const std::string scripts = found != mod_metadata.end() ? found->second.scripts_root : "wren";
  return "mods/" + mod + "/" + scripts + "/" + rest + ".wren";
}

}  // namespace vldhook::wren
