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

// wrenCall and wrenInterpret for the loader's entry points; `task` names what the call does for
// log lines and for refusals ("BaseTweaker.tweak for the XML file ..."). Caller holds the VM lock.
// - A call that has not returned after the time limit (call_limit_seconds()) is interrupted and
//   fails as a runtime error, so a mod stuck in a loop cannot hang the game.
// - Code that hands control back without returning (Fiber.yield, Fiber.suspend, a transfer to
//   another fiber) leaves no result: the call is logged and fails as a runtime error, with
//   *not_returned set, and the VM's slots must not be read.
// - While another call runs on this thread (a foreign method reaching the VM again), the call is
//   refused as a runtime error: the VM cannot run two calls at once. Entry points check
//   busy_with() first to refuse in their own words.
constexpr int kDefaultCallLimitSeconds = 10;
WrenInterpretResult call_wren(WrenVM* vm, WrenHandle* method, const std::string& task,
                              bool* not_returned = nullptr);
WrenInterpretResult interpret_wren(WrenVM* vm, const char* module, const char* source,
                                   const std::string& task);

// The task of the call into the VM running now (on this thread, as the VM lock is held), or
// null when none is. Caller holds the VM lock.
const char* busy_with();

// The limit of one call into the VM in seconds, 0 for none: MOX_WREN_TIME_LIMIT when it holds a
// whole number of seconds, else kDefaultCallLimitSeconds (an invalid value is logged once).
int call_limit_seconds();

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
