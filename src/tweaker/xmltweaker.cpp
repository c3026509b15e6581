// XML tweaking: which engine parses reach Wren, the call into BaseTweaker.tweak, and the
// buffers handed to the engine until its parse is over.
#include "tweaker/xmltweaker.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "platform/platform.h"
#include "tweaker/wrenloader.h"
#include "util/idstring_text.h"
#include "util/logging.h"

namespace vldhook::tweaker {

using Logging::LT_ERROR;
using Logging::LT_WARN;

namespace {

using wren::ScopedHandle;

// The idstrings of the extensions "model" and "texture": binary assets, never XML to tweak.
constexpr uint64_t kModelExt = 0xaf612bbc207e00bdULL;
constexpr uint64_t kTextureExt = 0x5368e150b05a5b8cULL;

// All read and written under the VM lock, which engine loader threads and the game thread share.
bool tweaker_enabled = true;
mox::idfile last_parsed;
std::set<mox::idfile> ignored_files;
std::unordered_set<const char*> buffers;

mox::idfile current_asset() {
  const uint64_t* name = mox::platform::last_loaded_name;
  const uint64_t* ext = mox::platform::last_loaded_ext;
  return mox::idfile(name ? *name : 0, ext ? *ext : 0);
}

// The once-per-process notes about a base mod that cannot tweak: one line each, not one a file.
void note_once(bool& noted, const char* message) {
  if (noted) return;
  noted = true;
  VLD_LOG(LT_WARN, message);
}

}  // namespace

const char* transform_file(const char* text, const mox::idfile& file) {
  WrenVM* vm = wren::get_wren_vm();
  if (!vm) return text;
  const std::string asset =
      "the XML file " + hex_idstring(file.name) + "." + hex_idstring(file.ext);
  // A parse that Wren code itself set off (through a plugin's Lua) cannot run Wren again.
  if (const char* task = wren::busy_with()) {
    VLD_LOG(LT_WARN, "Not tweaking " << asset << ": the Wren VM is busy with " << task
                                     << "; the engine parses the file unchanged");
    return text;
  }
  static bool noted_missing = false;
  static bool noted_result = false;
  wrenEnsureSlots(vm, 4);
  if (!wrenHasVariable(vm, "base/base", "BaseTweaker")) {
    note_once(noted_missing,
              "The Wren module base/base defines no class BaseTweaker: XML files are not tweaked");
    return text;
  }
  wrenGetVariable(vm, "base/base", "BaseTweaker", 0);
  ScopedHandle receiver(vm, wrenGetSlotHandle(vm, 0));
  ScopedHandle method(vm, wrenMakeCallHandle(vm, "tweak(_,_,_)"));
  wrenSetSlotHandle(vm, 0, receiver.get());
  wrenSetSlotString(vm, 1, hex_idstring(file.name).c_str());
  wrenSetSlotString(vm, 2, hex_idstring(file.ext).c_str());
  wrenSetSlotString(vm, 3, text);
  switch (wren::call_wren(vm, method.get(), "BaseTweaker.tweak for " + asset)) {
    case WREN_RESULT_COMPILE_ERROR:
      VLD_LOG(LT_ERROR, "Wren tweak file failed: compile error!");
      return text;
    case WREN_RESULT_RUNTIME_ERROR:
      VLD_LOG(LT_ERROR, "Wren tweak file failed: runtime error!");
      return text;
    case WREN_RESULT_SUCCESS:
      break;
  }
  if (wrenGetSlotType(vm, 0) != WREN_TYPE_STRING) {
    note_once(noted_result,
              "BaseTweaker.tweak returned something other than a string: the engine parses the "
              "file unchanged");
    return text;
  }
  return wrenGetSlotString(vm, 0);
}

const char* tweak_vld_xml(const char* text) {
  wren::VMLock lock = wren::lock_wren_vm();
  if (!tweaker_enabled) return text;
  const mox::idfile file = current_asset();
  if (file == last_parsed) return text;
  last_parsed = file;
  if (file.ext == kModelExt || file.ext == kTextureExt || ignored_files.count(file)) return text;
  const char* result = transform_file(text, file);
  if (result == text) return text;
  // The result belongs to the VM, which may move or free it once the lock is given up.
  const size_t size = std::strlen(result) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (!copy) return text;
  std::memcpy(copy, result, size);
  buffers.insert(copy);
  return copy;
}

bool free_tweaked_vld_xml(const char* text) {
  wren::VMLock lock = wren::lock_wren_vm();
  if (buffers.erase(text) == 0) return false;
  std::free(const_cast<char*>(text));
  return true;
}

void ignore_file(const mox::idfile& file) {
  wren::VMLock lock = wren::lock_wren_vm();
  ignored_files.insert(file);
}

size_t tweaked_buffers_in_use() {
  wren::VMLock lock = wren::lock_wren_vm();
  return buffers.size();
}

void set_tweaker_enabled(bool enabled) {
  wren::VMLock lock = wren::lock_wren_vm();
  tweaker_enabled = enabled;
}

// Only a full userdata of at least eight bytes is read: anything else is not an Idstring.
static uint64_t check_idstring(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) < sizeof(uint64_t))
    luaL_error(L, "mox.ignoretweak: argument #%d must be an Idstring, got %s", index,
               lua_typename(L, lua_type(L, index)));
  uint64_t value = 0;
  std::memcpy(&value, lua_touserdata(L, index), sizeof value);
  return value;
}

int luaF_ignoretweak(lua_State* L) {
  const uint64_t name = check_idstring(L, 1);
  const uint64_t ext = check_idstring(L, 2);
  ignore_file(mox::idfile(name, ext));
  return 0;
}

}  // namespace vldhook::tweaker
