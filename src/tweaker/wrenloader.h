// The one Wren VM of the process: its lazy creation from the base mod's entry module, its
// recursive lock, the module loader (name resolution and sources), the dispatch of foreign
// classes and methods to the units that implement them, and the Logger, IO and Internal
// classes of the built-in modules.
#pragma once

#include <mutex>
#include <string>

#include "wren.h"

namespace vldhook::wren {

// Held around every use of the VM; a thread that holds it may take it again.
using VMLock = std::unique_lock<std::recursive_mutex>;

// Acquires the VM lock for the lifetime of the returned guard.
VMLock lock_wren_vm();

// The VM, created on the first call from mods/base/wren/base.wren; null for the rest of the
// process when that file was missing at the first call. The caller holds lock_wren_vm() for
// as long as it uses the handle.
WrenVM* get_wren_vm();

// Runs `source` as the module `module` in the VM. Without a VM yet, one is created without
// running the base mod, for a script run outside the game; get_wren_vm() returns it from then
// on. Caller holds the VM lock.
WrenInterpretResult run_module(const char* module, const char* source);

// The module name of the function running `depth` calls up from the Wren code that called
// the current foreign method (depth 0 is that code itself); null for core code (no module)
// or a depth outside the call stack.
const char* frame_module(WrenVM* vm, int depth);

// wrenCall and wrenInterpret for the loader's entry points. A call that has not returned after
// kCallLimitSeconds is interrupted (it fails as a runtime error), so a mod stuck in a loop
// cannot hang the game. Caller holds the VM lock.
constexpr int kCallLimitSeconds = 10;
WrenInterpretResult call_wren(WrenVM* vm, WrenHandle* method);
WrenInterpretResult interpret_wren(WrenVM* vm, const char* module, const char* source);

// A handle released through the VM when the guard ends; the VM lock is held all that time.
class ScopedHandle {
 public:
  ScopedHandle(WrenVM* vm, WrenHandle* handle) : vm_(vm), handle_(handle) {}
  ~ScopedHandle() {
    if (handle_) wrenReleaseHandle(vm_, handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  WrenHandle* get() const { return handle_; }

 private:
  WrenVM* vm_;
  WrenHandle* handle_;
};

// Puts `message` into slot 0 and makes the current fiber fail with it once the foreign
// method returns.
void abort_fiber(WrenVM* vm, const std::string& message);

// The text of the string in `slot`, zero bytes included. The slot must hold a string.
std::string slot_bytes(WrenVM* vm, int slot);

// The string argument in `slot` into `out`; anything else (reading it as a string would read
// past the value) aborts the fiber with "<what> must be a string" and gives false.
bool string_arg(WrenVM* vm, int slot, const char* what, std::string& out);
// string_arg for a path: one holding a zero byte aborts the fiber with "<what> holds a zero
// byte".
bool path_arg(WrenVM* vm, int slot, const char* what, std::string& out);

// The path of the file that holds the mod module `name`, relative to the game folder.
// Caller holds the VM lock (the registered mods are read).
std::string module_file(const std::string& name);

}  // namespace vldhook::wren
