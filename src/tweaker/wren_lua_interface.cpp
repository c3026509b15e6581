// The Wren-Lua bridge: the objects Wren mods publish by name, and mox.wren_io.invoke, which
// calls their methods from Lua with numbers and strings and converts the result back.
#include "tweaker/wren_lua_interface.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "luautil/luautil.h"
#include "tweaker/wrenloader.h"

namespace vldhook::tweaker::lua_io {

namespace {

using wren::ScopedHandle;

// Wren's calls take at most this many arguments besides the receiver; the VM's call handles
// have no opcode for more.
constexpr int kMaxArguments = 16;

// Both never destroyed: an engine loader thread may still run Wren code that publishes an
// object while static objects go away at exit.
std::map<std::string, WrenHandle*>& wren_exposed_objects() {
  static auto* objects = new std::map<std::string, WrenHandle*>;
  return *objects;
}

std::mutex& wren_exposed_objects_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// LuaInterface.register_object(lua_func_name, obj)
void wren_register_object(WrenVM* vm) {
  char message[1024];
  const std::string mod = find_wren_caller(vm);
  if (mod.empty()) {
    wren::abort_fiber(vm,
                      "Failed to register Wren/Lua interface object - the caller is not mod code");
    return;
  }
  // The name is read as a string's bytes, which any other value does not have.
  const WrenType type = wrenGetSlotType(vm, 1);
  if (type != WREN_TYPE_STRING) {
    std::snprintf(message, sizeof message,
                  "Failed to register Wren/Lua interface object - name is non-string type %d",
                  static_cast<int>(type));
    wren::abort_fiber(vm, message);
    return;
  }
  const std::string key = mod + "/" + wren::slot_bytes(vm, 1);
  {
    std::lock_guard<std::mutex> lock(wren_exposed_objects_mutex());
    auto& objects = wren_exposed_objects();
    if (objects.find(key) == objects.end()) {
      objects.emplace(key, wrenGetSlotHandle(vm, 2));
      wrenSetSlotNull(vm, 0);
      return;
    }
  }
  std::snprintf(message, sizeof message,
                "Failed to register Wren/Lua interface object - name '%s' already taken",
                key.c_str());
  wren::abort_fiber(vm, message);
}

void push_wren_to_lua(lua_State* L, WrenVM* vm, int slot, bool containers);

// Elements go through `slot` + 1, with containers not allowed.
void push_list(lua_State* L, WrenVM* vm, int slot) {
  const int count = wrenGetListCount(vm, slot);
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; ++i) {
    wrenGetListElement(vm, slot, i, slot + 1);
    push_wren_to_lua(L, vm, slot + 1, false);
    lua_rawseti(L, -2, i + 1);
  }
}

// Keys and values go through `slot` + 1 and `slot` + 2; only string keys with number, string
// or Boolean values are kept.
void push_map(lua_State* L, WrenVM* vm, int slot) {
  lua_createtable(L, 0, wrenGetMapCount(vm, slot));
  int cursor = 0;
  while (wrenGetMapEntry(vm, slot, &cursor, slot + 1, slot + 2)) {
    if (wrenGetSlotType(vm, slot + 1) != WREN_TYPE_STRING) continue;
    const WrenType value = wrenGetSlotType(vm, slot + 2);
    if (value != WREN_TYPE_NUM && value != WREN_TYPE_STRING && value != WREN_TYPE_BOOL) continue;
    lua_pushstring(L, wrenGetSlotString(vm, slot + 1));
    push_wren_to_lua(L, vm, slot + 2, false);
    lua_rawset(L, -3);
  }
}

// Pushes one Lua value for the Wren value in `slot`; containers need two free slots after it.
// Strings end at their first zero byte.
void push_wren_to_lua(lua_State* L, WrenVM* vm, int slot, bool containers) {
  switch (wrenGetSlotType(vm, slot)) {
    case WREN_TYPE_BOOL: lua_pushboolean(L, wrenGetSlotBool(vm, slot)); return;
    case WREN_TYPE_NUM: lua_pushnumber(L, wrenGetSlotDouble(vm, slot)); return;
    case WREN_TYPE_STRING: lua_pushstring(L, wrenGetSlotString(vm, slot)); return;
    case WREN_TYPE_LIST:
      if (!containers) break;
      push_list(L, vm, slot);
      return;
    case WREN_TYPE_MAP:
      if (!containers) break;
      push_map(L, vm, slot);
      return;
    default: break;
  }
  lua_pushnil(L);
}

// The published object under `key`, or null. Its lock comes after the VM lock, never before it
// (the one lock order: docs/internals.md).
WrenHandle* find_published(const std::string& key) {
  std::lock_guard<std::mutex> lock(wren_exposed_objects_mutex());
  auto found = wren_exposed_objects().find(key);
  return found != wren_exposed_objects().end() ? found->second : nullptr;
}

// "method(_,_)" for `count` arguments.
std::string signature_of(const char* method, int count) {
  std::string signature = std::string(method) + "(";
  for (int i = 0; i < count; ++i) signature += i == 0 ? "_" : ",_";
  return signature + ")";
}

// Steps 6 and 7 of a call, under the VM lock: the arguments into their slots, the call, the
// result onto the Lua stack. Returns the message of a failure, or "" with the result pushed.
std::string call_published(lua_State* L, WrenVM* vm, WrenHandle* object, const std::string& key,
                           const std::string& signature, int count) {
  char message[128];
  if (count > kMaxArguments) {
    std::snprintf(message, sizeof message, "Too many arguments (%d), at most %d", count,
                  kMaxArguments);
    return message;
  }
  ScopedHandle method(vm, wrenMakeCallHandle(vm, signature.c_str()));
  // Slots 1 and 2 also carry a container result's entries.
  wrenEnsureSlots(vm, count + 1 > 3 ? count + 1 : 3);
  wrenSetSlotHandle(vm, 0, object);
  for (int i = 1; i <= count; ++i) {
    const int type = lua_type(L, 4 + i);
    if (type == LUA_TNUMBER) {
      wrenSetSlotDouble(vm, i, lua_tonumber(L, 4 + i));
    } else if (type == LUA_TSTRING) {
      wrenSetSlotString(vm, i, lua_tostring(L, 4 + i));
    } else {
      std::snprintf(message, sizeof message, "Bad arg %d: invalid type %s", i,
                    lua_typename(L, type));
      return message;
    }
  }
  bool not_returned = false;
  if (wren::call_wren(vm, method.get(), key + "." + signature, &not_returned) !=
      WREN_RESULT_SUCCESS)
    return not_returned ? "the Wren call did not return (it yielded, suspended or transferred)"
                        : "Wren error occurred during invocation";
  wrenEnsureSlots(vm, 3);
  push_wren_to_lua(L, vm, 0, true);
  return "";
}

// mox.wren_io.invoke(mod, object, options, method, ...). Every Lua error is raised with no lock
// held: collected inside the scopes, raised after them.
int wren_lua_invoke(lua_State* L) {
  size_t mod_length = 0, object_length = 0;
  const char* mod = luaL_checklstring(L, 1, &mod_length);
  const char* object = luaL_checklstring(L, 2, &object_length);
  const int options = lua_type(L, 3);
  if (options != LUA_TNONE && options != LUA_TNIL && options != LUA_TTABLE)
    return luaL_error(L, "wren_io.invoke: Bad argument #3 - should be an options table or nil");
  const char* method = luaL_checklstring(L, 4, nullptr);
  const int count = lua_gettop(L) - 4;

  // The method name ends at its first zero byte, as the VM reads signatures.
  const std::string signature = signature_of(method, count);
  if (signature[0] == '_')
    return luaL_error(L, "Cannot call function %s: name starts with an underscore",
                      signature.c_str());
  // A signature that starts like a subscript counts its underscores as further arguments.
  if (signature[0] == '[')
    return luaL_error(L, "Cannot call function %s: name starts with a bracket",
                      signature.c_str());

  const std::string key = std::string(mod, mod_length) + "/" + std::string(object, object_length);
  // The VM comes up before the lookup: objects exist only once it has run the mods' scripts,
  // and the first invoke of a process may be what starts it.
  std::string failure, busy;
  bool unavailable = false, missing = false;
  {
    wren::VMLock lock = wren::lock_wren_vm();
    WrenVM* vm = wren::get_wren_vm();
    // Lua that Wren code itself runs (a plugin's state set-up) cannot call into Wren again.
    if (const char* task = vm ? wren::busy_with() : nullptr) busy = task;
    WrenHandle* published = vm && busy.empty() ? find_published(key) : nullptr;
    unavailable = !vm;
    missing = vm && busy.empty() && !published;
    if (published) failure = call_published(L, vm, published, key, signature, count);
  }
  if (unavailable)
    return luaL_error(L, "Wren runtime unavailable - check for Wren-related errors in the log");
  if (!busy.empty())
    return luaL_error(L, "Failed to run Wren function %s.%s: the Wren VM is busy with %s",
                      key.c_str(), signature.c_str(), busy.c_str());
  if (missing) return luaL_error(L, "No such Wren IO object: '%s'", key.c_str());
  if (!failure.empty())
    return luaL_error(L, "Failed to run Wren function %s.%s: %s", key.c_str(), signature.c_str(),
                      failure.c_str());
  return 1;
}

}  // namespace

WrenForeignMethodFn bind_wren_lua_method(const char* module, const char* className,
                                         bool isStatic, const char* signature) {
  if (isStatic && std::strcmp(module, "base/native/LuaInterface_001") == 0 &&
      std::strcmp(className, "LuaInterface") == 0 &&
      std::strcmp(signature, "register_object(_,_)") == 0)
    return wren_register_object;
  return nullptr;
}

void register_lua_functions(lua_State* L) {
  lua_newtable(L);
  lua_pushcfunction(L, lua_safe<wren_lua_invoke>);
  lua_setfield(L, -2, "invoke");
  lua_setfield(L, -2, "wren_io");
}

std::string find_wren_caller(WrenVM* vm) {
  const char* module = wren::frame_module(vm, 0);
  if (!module) return "";
  const char* slash = std::strchr(module, '/');
  return slash ? std::string(module, slash) : std::string(module);
}

}  // namespace vldhook::tweaker::lua_io
