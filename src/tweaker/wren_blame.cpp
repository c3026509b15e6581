// Naming the mod behind a Wren error or a fatal stop.
#include "tweaker/wren_blame.h"

#include <cstring>

#include "tweaker/wren_generated_src.h"
#include "tweaker/wrenloader.h"
#include "util/logging.h"

namespace vldhook::wren {

namespace {

// Read and written under the VM lock, like everything the VM's callbacks touch. Never
// destroyed: engine loader threads may still run Wren while static objects go away.
struct Blame {
  std::string compiling_module;  // the module of the compile errors being reported, or ""
  std::string first_mod;         // named by the first error since start_blame()
};

Blame& blame() {
  static Blame* state = new Blame;
  return *state;
}

bool is_mod_module(const char* module) {
  if (!module || !*module) return false;
  if (std::strcmp(module, "meta") == 0 || std::strcmp(module, "random") == 0) return false;
  if (std::strncmp(module, "__", 2) == 0) return false;  // "__root", the loader's own entry
  const char* builtin = nullptr;
  lookup_builtin_wren_src(module, &builtin);
  return builtin == nullptr;
}

// The innermost frame's module that belongs to a mod, or null.
const char* innermost_mod_module(WrenVM* vm) {
  const int frames = wrenGetFrameCount(vm);
  for (int frame = 0; frame < frames; ++frame) {
    const char* module = wrenGetFrameModule(vm, frame);
    if (is_mod_module(module)) return module;
  }
  return nullptr;
}

}  // namespace

std::string mod_of_module(const char* module) {
  if (!is_mod_module(module)) return "";
  const char* slash = std::strchr(module, '/');
  return slash ? std::string(module, slash) : std::string(module);
}

std::string running_mod(WrenVM* vm) { return vm ? mod_of_module(innermost_mod_module(vm)) : ""; }

std::string running_mod() { return running_mod(get_wren_vm()); }

std::string in_mod(const std::string& mod) {
  return mod.empty() ? " (not in a mod's code)" : " (in mod '" + mod + "')";
}

void blame_error(WrenVM* vm, WrenErrorType type, const char* module) {
  const char* culprit = nullptr;
  switch (type) {
    case WREN_ERROR_COMPILE:
      // One module's compile errors come one after the other: the first names the mod.
      if (module && blame().compiling_module == module) return;
      blame().compiling_module = module ? module : "";
      culprit = module;
      break;
    case WREN_ERROR_RUNTIME:
      // Reported while the failed fiber is still the running one: its frames are readable.
      blame().compiling_module.clear();
      culprit = innermost_mod_module(vm);
      break;
    case WREN_ERROR_STACK_TRACE:
      return;
  }
  const std::string mod = mod_of_module(culprit);
  if (mod.empty()) return;
  if (blame().first_mod.empty()) blame().first_mod = mod;
  VLD_LOG(Logging::LT_LOG, "[WREN ERR] raised by mod '" << mod << "' (module " << culprit << ")");
}

void start_blame() { blame().first_mod.clear(); }

void blame_module(const char* module) {
  if (blame().first_mod.empty()) blame().first_mod = mod_of_module(module);
}

std::string blamed_mod() { return blame().first_mod; }

}  // namespace vldhook::wren
