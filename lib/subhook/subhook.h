// Inline detours for x86-64 Linux: a jump written over the first bytes of a function (the target)
// sends its callers to another function (the detour).
//
// Classic mode: Install writes the jump, Remove puts the saved bytes back. A detour that wants the
// original behaviour removes the jump, calls the target through its own address and installs the
// jump again (ScopedHookRemove does both). That rewrites live code, so it only suits targets that
// one thread calls at a time.
//
// Thread-safe mode (HookOptionThreadSafe): the jump is written once and stays until the Hook is
// destroyed. It leads to a dispatcher that sends each call to the detour, or to a trampoline (the
// target's relocated first instructions, then a jump back into the target) on threads that have
// removed the hook for themselves. Remove and Install only flip that per-thread mark, so the
// remove-call-install pattern works while other threads keep calling the target. Install refuses
// a target whose first instructions the decoder cannot move (x86_decode.h says which). The
// destructor restores the target; trampoline and dispatcher stay mapped for good.
//
// Both modes: Install/Remove return false and GetError() says why when they fail. In thread-safe
// mode creation and the first Install happen on one thread before the Hook is shared.
#pragma once

#include <memory>
#include <string>

namespace subhook {

enum HookFlags : int {
  HookNoFlags = 0,
  HookOption64BitJump = 1 << 0,   // 14-byte absolute jump instead of the 5-byte rel32 jump
  HookOptionThreadSafe = 1 << 1,  // jump stays in place; Remove/Install act per thread
};
typedef int HookOptions;

namespace detail {
struct HookHandle;
}

class Hook {
 public:
  Hook();
  // Takes the jump out if it is in place.
  ~Hook();
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Creates the handle for target/detour/options unless there is one (then they are ignored),
  // saving the bytes the jump covers, and installs it.
  bool Install(void* target, void* detour, HookOptions options = HookNoFlags);
  // Writes the jump; false if it is already in place or there is no handle. Thread-safe mode,
  // after the first call: un-marks the hook for this thread; false if it was not marked.
  bool Install();
  // Restores the saved bytes; false if the jump was not in place. Thread-safe mode: marks the hook
  // bypassed for this thread; false if it already was.
  bool Remove();
  // True if calls reach the detour (in thread-safe mode: calls made on this thread).
  bool IsInstalled() const;

  void* GetTarget() const;
  void* GetDetour() const;
  // Thread-safe mode: an entry point that runs the target's original code. Null otherwise.
  void* GetTrampoline() const;
  // Why the last Install/Remove failed, "" if it did not. In thread-safe mode after the first
  // Install, like errno: the calling thread's last failure, if that was on this hook.
  const std::string& GetError() const;

 private:
  bool MarkOnThisThread(bool bypassed);
  bool Write(bool jump);
  bool Fail(const std::string& message);

  std::unique_ptr<detail::HookHandle> handle_;
  std::string error_;
};

// Takes a hook out for a scope: Remove() on construction and, only if that removed it, Install()
// on destruction. A guard inside another guard's scope therefore leaves the hook alone.
class ScopedHookRemove {
 public:
  explicit ScopedHookRemove(Hook* hook);
  ~ScopedHookRemove();
  ScopedHookRemove(const ScopedHookRemove&) = delete;
  ScopedHookRemove& operator=(const ScopedHookRemove&) = delete;

 private:
  Hook* hook_;
  bool removed_;
};

}  // namespace subhook
