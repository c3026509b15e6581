// Fuzz target of the loader's foreign Wren API as a mod program meets it: the input is read as
// a Wren program (wrenapi_program.h) that calls XML, DBManager, DBAssetHook, DBForeignFile,
// IO, Environment, Utils, LuaInterface and Random with values of every kind (forged foreign
// objects too), keeps fibers and callbacks, and hands callbacks to the loader as an asset
// loader, as the tweak and as published objects. The program runs in the loader's own VM, in
// the module "fuzzmod/main" of a scratch game folder; the target then drives the loader's
// entry points the way the engine and Lua would: one XML parse through tweak_vld_xml, a load
// of every asset whose hook has a program callback as its loader (both passes), and a
// mox.wren_io.invoke of every object the program published. The oracle is that nothing
// crashes, leaks or aborts, and that every program compiles (a compile error is the
// grammar's fault).
//
// The driver module below keeps the harness from ending the process where the loader does so
// by design (a malformed XML.new, IO.read of a missing file, a duplicate hook, a loader that
// fails or answers with an unusable object) and resets, before every program, all the state
// that outlives it: hooks are disabled, published names are retargeted through proxies of
// their own, the tweak is taken back.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dbutil/Datastore.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "tweaker/db_hooks.h"
#include "tweaker/wren_lua_interface.h"
#include "tweaker/wrenloader.h"
#include "tweaker/xmltweaker.h"
#include "wrenapi_program.h"

namespace {

namespace fs = std::filesystem;
namespace wren = vldhook::wren;

constexpr const char* kDriver = R"wren(
import "base/native" for XML, IO, Logger
import "base/native/DB_001" for DBManager, DBAssetHook, DBForeignFile
import "base/native/Environment_001" for Environment
import "base/native/Utils_001" for Utils
import "base/native/LuaInterface_001" for LuaInterface
import "random" for Random

// Statements and fibers.
class F {
  static init() { __loading = false }
  static reset() { __loading = false }
  // One statement in a fiber of its own: a refused call ends the statement, not the program.
  static t(fn) { Fiber.new(fn).try() }
  // Giving control away: a load_file that does not return ends the process by design, so
  // inside one (and whatever it calls) these do nothing.
  static loading { __loading }
  static loading=(value) { __loading = value }
  static yield_() {
    if (!__loading) Fiber.yield()
  }
  static yield_(value) {
    if (!__loading) Fiber.yield(value)
  }
  static suspend_() {
    if (!__loading) Fiber.suspend()
  }
  // A transfer that cannot fail (a failed one would be the program's error, not the loader's).
  static go(f) {
    if (!__loading && f is Fiber && !f.isDone && f != Fiber.current) f.transfer()
  }
  // A Random whose first two words are the tag of XML (kind 0) or of DBForeignFile (kind 1),
  // followed by `a` and `b`, which an XML object would read as its node's address.
  static forge(kind, a, b) {
    var seeds = [a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b]
    if (kind == 0) {
      seeds[0] = 2747878241
      seeds[1] = 1603087895
    }
    if (kind == 1) {
      seeds[0] = 1641630727
      seeds[1] = 3033236548
    }
    return Random.new(seeds)
  }
}

// Calls the loader ends the process for by design, made only where they cannot.
class D {
  static init() { __unsafe = [] }
  static reset() {
    __unsafe.clear()
    __elements = 20000
  }
  static xml(text) {
    if (text is String && XML.try_parse(text) == null) return null
    return XML.new(text)
  }
  static read(path) {
    if (path is String && (path.contains("\0") || IO.info(path) != "file")) return null
    return IO.read(path)
  }
  // Answers a loader may not give: a file that is not there, an asset of the bundles (there
  // is no bundle database here).
  static ofFile(path) {
    var file = DBForeignFile.of_file(path)
    if (path.contains("\0") || IO.info(path) != "file") __unsafe.add(file)
    return file
  }
  static ofAsset(name, ext) {
    var file = DBForeignFile.of_asset(name, ext)
    __unsafe.add(file)
    return file
  }
  // Anything else than a DBForeignFile (a forged one included) ends the process by design.
  static servable(answer) {
    return answer is DBForeignFile && !__unsafe.any {|u| u == answer }
  }
  // Big trees, within a budget of elements per program.
  static deep(node, count) {
    var at = node
    for (i in 0...grant(count)) at = at.create_element("d")
    return at
  }
  static wide(node, count) {
    for (i in 0...grant(count)) node.create_element("w")
    return node
  }
  static grant(count) {
    var granted = count.min(__elements)
    __elements = __elements - granted
    return granted
  }
}

// A callback of the program: a function of two arguments, used as an asset loader, the tweak
// and the method of a published object.
// Callbacks may call each other (and themselves) through the program's variables: the
// nesting is bounded, or such a program would recurse until the watchdog stops it. A callback
// that leaves without returning keeps its level taken until the next program.
// A budget of calls per program bounds the rest: a callback that calls itself from a loop would
// otherwise make loop-count-to-the-depth calls.
class Cb {
  static reset() {
    __depth = 0
    __calls = 0
  }
  construct new(fn) { _fn = fn }
  fn { _fn }
  call(a, b) {
    if (__depth >= 8 || __calls >= 256) return null
    __depth = __depth + 1
    __calls = __calls + 1
    var answer = _fn.call(a, b)
    __depth = __depth - 1
    return answer
  }
  load_file(name, ext) {
    var outer = F.loading
    F.loading = true
    var answer = call(name, ext)
    F.loading = outer
    return D.servable(answer) ? answer : DBForeignFile.from_string("")
  }
}

// The tweak of BaseTweaker (module base/base): the program's callback, or none.
class T {
  static init() { __callback = null }
  static reset() { __callback = null }
  static use(callback) { __callback = callback }
  static tweak(name, ext, text) { __callback == null ? text : __callback.call(name, text) }
}

// Hooks: one per asset for the whole process (a second registration ends it by design), all
// disabled before each program.
class H {
  static init() { __hooks = {} }
  static hook(k) { reg("fuzz/h%(k)", "xml") }
  static reg(name, ext) {
    if (!(name is String && ext is String)) return DBManager.register_asset_hook(name, ext)
    var key = Utils.normalise_hash(name) + "." + Utils.normalise_hash(ext)
    if (__hooks.containsKey(key)) return __hooks[key]
    if (__hooks.count >= 32) return null
    return __hooks[key] = DBManager.register_asset_hook(name, ext)
  }
  static reset() {
    for (hook in __hooks.values) {
      hook.disable()
      hook.fallback = false
    }
  }
  // "@name.@ext" of every hook whose loader is a callback of the program.
  static drivable {
    var out = []
    for (key in __hooks.keys) {
      if (__hooks[key].wren_loader is Cb) out.add(key)
    }
    return out
  }
}

// Published objects: a name is published once for the process, as a proxy that each program
// points at its own value.
class Proxy {
  construct new() {}
  target=(value) { _target = value }
  run(x) { _target is Cb ? _target.call(x, null) : _target }
}

class P {
  static init() {
    __proxies = {}
    __live = {}
  }
  static reset() {
    for (proxy in __proxies.values) proxy.target = null
    __live.clear()
  }
  static register(name, value) {
    // Refused by the loader either way: not a name, or taken already.
    if (!(name is String) || __live.containsKey(name)) {
      return LuaInterface.register_object(name, value)
    }
    if (!__proxies.containsKey(name)) {
      if (__proxies.count >= 32) return null
      var proxy = Proxy.new()
      LuaInterface.register_object(name, proxy)
      __proxies[name] = proxy
    }
    __proxies[name].target = value
    __live[name] = true
  }
  static live { __live.keys.toList }
}

class Driver {
  static reset() {
    F.reset()
    D.reset()
    Cb.reset()
    T.reset()
    H.reset()
    P.reset()
  }
}

F.init()
D.init()
T.init()
H.init()
P.init()
)wren";

constexpr const char* kBase = R"wren(
import "__raw_force_load/fuzzmod/main" for T
class BaseTweaker {
  static tweak(name, ext, text) { T.tweak(name, ext, text) }
}
)wren";

constexpr const char* kLib = R"wren(
import "base/native/Environment_001" for Environment
class Lib {
  static directory { Environment.mod_directory }
}
var Directory = Lib.directory
)wren";

// The receivers and methods the target calls, made once: the VM lives as long as the process.
struct Calls {
  WrenHandle* driver = nullptr;
  WrenHandle* hooks = nullptr;
  WrenHandle* published = nullptr;
  WrenHandle* reset = nullptr;
  WrenHandle* drivable = nullptr;
  WrenHandle* live = nullptr;
};
Calls calls;
lua_State* lua = nullptr;

// The engine's record of the asset being parsed: a new name at every parse, since the tweaker
// skips a parse of the asset it saw last.
uint64_t parsed_name = 0;
uint64_t parsed_ext = 0x6c6d78;

WrenHandle* variable(WrenVM* vm, const char* module, const char* name) {
  wrenEnsureSlots(vm, 1);
  wrenGetVariable(vm, module, name, 0);
  return wrenGetSlotHandle(vm, 0);
}

// Calls a driver method; its failure is the harness's own.
void call_driver(WrenVM* vm, WrenHandle* receiver, WrenHandle* method, const char* what) {
  wrenEnsureSlots(vm, 1);
  wrenSetSlotHandle(vm, 0, receiver);
  if (wren::call_wren(vm, method, std::string("the fuzz driver's ") + what) != WREN_RESULT_SUCCESS)
    moxfuzz::fail(std::string("the driver's ") + what + " failed");
}

// The list of strings that a driver getter answers.
std::vector<std::string> driver_list(WrenVM* vm, WrenHandle* receiver, WrenHandle* method,
                                     const char* what) {
  call_driver(vm, receiver, method, what);
  std::vector<std::string> out;
  wrenEnsureSlots(vm, 2);
  const int count = wrenGetListCount(vm, 0);
  for (int i = 0; i < count; ++i) {
    wrenGetListElement(vm, 0, i, 1);
    out.push_back(wren::slot_bytes(vm, 1));
  }
  return out;
}

void write_game(const std::string& game) {
  moxfuzz::fresh_folder(game);
  fs::create_directories(game + "/mods/fuzzmod/wren");
  fs::create_directories(game + "/io/sub");
  moxfuzz::write_file(game + "/mods/fuzzmod/wren/lib.wren", kLib);
  moxfuzz::write_file(game + "/io/a.txt", "alpha");
  moxfuzz::write_file(game + "/io/sub/b.xml", "<b x=\"1\"/>");
}

// The engine parses one XML file.
void parse_xml() {
  ++parsed_name;
  const char text[] = "<r a=\"1\"><c/></r>";
  const char* given = vldhook::tweaker::tweak_vld_xml(text);
  vldhook::tweaker::free_tweaked_vld_xml(given);
}

uint64_t hex_at(const std::string& text, size_t at) {
  return std::strtoull(text.substr(at, 16).c_str(), nullptr, 16);
}

// The engine opens every asset whose loader is a program callback: the first pass, and the
// fallback pass when the first one gave nothing.
void load_assets(WrenVM* vm) {
  for (const std::string& key : driver_list(vm, calls.hooks, calls.drivable, "hook list")) {
    if (key.size() != 35) moxfuzz::fail("the driver's hook key " + key + " is malformed");
    const mox::idfile target(hex_at(key, 1), hex_at(key, 19));
    for (const bool fallback : {false, true}) {
      MOXAbstractDataStore* store = nullptr;
      int64_t position = 0, length = 0;
      std::string name;
      if (!vldhook::tweaker::dbhook::hook_asset_load(target, store, position, length, name,
                                                     fallback))
        continue;
      std::unique_ptr<MOXAbstractDataStore> owned(store);
      std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp<int64_t>(length, 0, 1 << 16)));
      owned->read(static_cast<uint64_t>(position), bytes.data(), bytes.size());
      break;
    }
  }
}

// Lua calls every object the program published, as mox.wren_io.invoke(mod, name, nil, "run", 1).
void invoke_published(WrenVM* vm) {
  for (const std::string& name : driver_list(vm, calls.published, calls.live, "published list")) {
    lua_settop(lua, 0);
    lua_getglobal(lua, "mox");
    lua_getfield(lua, -1, "wren_io");
    lua_getfield(lua, -1, "invoke");
    lua_pushstring(lua, "fuzzmod");
    lua_pushlstring(lua, name.data(), name.size());
    lua_pushnil(lua);
    lua_pushstring(lua, "run");
    lua_pushnumber(lua, 1);
    lua_pcall(lua, 5, 1, 0);  // a Lua error is an answer like any other
  }
  lua_settop(lua, 0);
}

std::string game_folder;

// The game folder is the working folder of each run only (the loader reads mods/ and the
// program's paths relative to it), so that libFuzzer's own relative paths keep their meaning.
class InGameFolder {
 public:
  InGameFolder() : outside_(fs::current_path()) { fs::current_path(game_folder); }
  ~InGameFolder() { fs::current_path(outside_); }
  InGameFolder(const InGameFolder&) = delete;
  InGameFolder& operator=(const InGameFolder&) = delete;

 private:
  fs::path outside_;
};

// A crash leaves the working folder inside the game folder, which is removed at exit: unless
// told where else, crash inputs go to the folder the target was started in.
void keep_artifacts_outside(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = (*argv)[i];
    if (arg.rfind("-artifact_prefix=", 0) == 0 || arg.rfind("-exact_artifact_path=", 0) == 0)
      return;
  }
  static std::string prefix = "-artifact_prefix=" + fs::current_path().string() + "/";
  static std::vector<char*> args((*argv), (*argv) + *argc);
  args.insert(args.begin() + 1, prefix.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  keep_artifacts_outside(argc, argv);
  moxfuzz::quiet_log();
  game_folder = moxfuzz::scratch() + "/game";
  write_game(game_folder);
  InGameFolder inside;
  mox::platform::last_loaded_name = &parsed_name;
  mox::platform::last_loaded_ext = &parsed_ext;
  auto lock = wren::lock_wren_vm();
  if (wren::run_module("fuzzmod/main", kDriver) != WREN_RESULT_SUCCESS)
    moxfuzz::fail("the Wren driver does not compile");
  if (wren::run_module("base/base", kBase) != WREN_RESULT_SUCCESS)
    moxfuzz::fail("the Wren base module does not compile");
  WrenVM* vm = wren::get_wren_vm();
  calls.driver = variable(vm, "fuzzmod/main", "Driver");
  calls.hooks = variable(vm, "fuzzmod/main", "H");
  calls.published = variable(vm, "fuzzmod/main", "P");
  calls.reset = wrenMakeCallHandle(vm, "reset()");
  calls.drivable = wrenMakeCallHandle(vm, "drivable");
  calls.live = wrenMakeCallHandle(vm, "live");
  lua = luaL_newstate();
  lua_newtable(lua);
  vldhook::tweaker::lua_io::register_lua_functions(lua);
  lua_setglobal(lua, "mox");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source = moxfuzz::wrenapi::program(data, size);
  InGameFolder inside;
  auto lock = wren::lock_wren_vm();
  WrenVM* vm = wren::get_wren_vm();
  call_driver(vm, calls.driver, calls.reset, "reset");
  if (wren::interpret_wren(vm, "fuzzmod/main", source.c_str(), "the fuzzed mod program") ==
      WREN_RESULT_COMPILE_ERROR)
    moxfuzz::fail("the program does not compile (see the [WREN ERR] lines with MOX_FUZZ_LOG=1)");
  parse_xml();
  load_assets(vm);
  invoke_published(vm);
  // The program's garbage goes within its own run: libFuzzer takes a run that allocates more
  // than it frees for a leak and runs it again under a full heap scan.
  wrenCollectGarbage(vm);
  return 0;
}
