// Environment: the mod folder of a function on the calling fiber's stack, read from the module
// its code was compiled in.
#include "tweaker/wren_environment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tweaker/wrenloader.h"

namespace vldhook::tweaker::wren_env {

namespace {

// How a frame of core code (Wren's built-in classes, call stubs), which has no module, is named
// in the message.
const char kCoreModule[] = "<core>";

// Depths beyond this are out of every stack; the bound keeps the frame index an int.
constexpr double kMaxDepth = 1e9;

// Sets slot 0 to the mod folder of the code `depth` calls up from the caller of the foreign
// method, or aborts the fiber.
void get_mod_directory_impl(WrenVM* vm, double depth) {
  char message[128];
  const int count = wrenGetFrameCount(vm);
  // NaN names no frame: it is taken as -1, below every stack.
  const int frame = std::isnan(depth)
                        ? -1
                        : static_cast<int>(std::clamp(std::trunc(depth), -kMaxDepth, kMaxDepth));
  // Frames counted from the bottom of the stack in the message, the top one at count - 1.
  const int index = count - frame - 1;
  if (index < 0 || index >= count) {
    std::snprintf(message, sizeof message, "Failed to find mod directory, bad frame ID %d count %d",
                  index, count);
    wren::abort_fiber(vm, message);
    return;
  }
  const char* module = wren::frame_module(vm, frame);
  const char* slash = module ? std::strchr(module, '/') : nullptr;
  if (!slash) {
    std::snprintf(message, sizeof message, "Non-mod-directory caller path '%s'",
                  module ? module : kCoreModule);
    wren::abort_fiber(vm, message);
    return;
  }
  const std::string directory = "mods/" + std::string(module, slash);
  wrenSetSlotBytes(vm, 0, directory.data(), directory.size());
}

// Environment.mod_directory
void get_mod_directory(WrenVM* vm) { get_mod_directory_impl(vm, 0); }

// Environment.mod_directory_at_depth(depth)
void get_mod_directory_at_depth(WrenVM* vm) {
  const WrenType type = wrenGetSlotType(vm, 1);
  if (type != WREN_TYPE_NUM) {
    char message[128];
    std::snprintf(message, sizeof message,
                  "Failed to find mod directory depth, invalid non-number type id=%d",
                  static_cast<int>(type));
    wren::abort_fiber(vm, message);
    return;
  }
  get_mod_directory_impl(vm, wrenGetSlotDouble(vm, 1));
}

}  // namespace

WrenForeignMethodFn bind_wren_env_method(const char* module, const char* className,
                                         bool isStatic, const char* signature) {
  if (!isStatic || std::strcmp(module, "base/native/Environment_001") != 0 ||
      std::strcmp(className, "Environment") != 0)
    return nullptr;
  if (std::strcmp(signature, "mod_directory") == 0) return get_mod_directory;
  if (std::strcmp(signature, "mod_directory_at_depth(_)") == 0) return get_mod_directory_at_depth;
  return nullptr;
}

}  // namespace vldhook::tweaker::wren_env
