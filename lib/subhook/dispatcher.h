// The dispatcher of a thread-safe hook: a stub its jump leads to, which sends each call to the
// detour or, on threads that took the hook out for themselves, to the trampoline.
#pragma once

#include <cstdint>
#include <vector>

namespace subhook {

// Where one hook's dispatcher sends calls. It lives in the hook's code page, which is never
// unmapped, so a thread still inside the stub after the hook is gone reads valid memory.
struct DispatchRecord {
  uint64_t hookId;
  const void* trampoline;
  const void* detour;
};

// Machine code of a stub that keeps every argument register and the stack as they were at the
// target's entry, asks which way `record` points for the calling thread, and jumps there.
// Position-independent: it may be copied anywhere.
std::vector<uint8_t> BuildDispatcher(const DispatchRecord* record);

// A process-wide unique id. Ids are never reused, so a mark left behind by a destroyed hook
// cannot steer a later one.
uint64_t NewHookId();

// Result of changing the calling thread's mark for one hook.
enum class MarkChange { kChanged, kUnchanged, kNoRoom };

// Marks the hook bypassed (calls go to its trampoline) or not, for the calling thread only.
// kNoRoom: the thread already has kMaxBypassedPerThread hooks bypassed.
MarkChange SetBypassed(uint64_t hookId, bool bypassed);

// True if the calling thread has marked the hook bypassed.
bool IsBypassed(uint64_t hookId);

constexpr unsigned kMaxBypassedPerThread = 32;

}  // namespace subhook
