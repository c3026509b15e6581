// Hooks: checking a target, building its jump (and in thread-safe mode its trampoline and
// dispatcher), writing and restoring it, and the per-thread switch of thread-safe hooks.
#include "subhook.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "code_memory.h"
#include "dispatcher.h"
#include "error.h"
#include "x86_decode.h"
#include "x86_emit.h"

namespace subhook {

namespace detail {

struct HookHandle {
  uint8_t* target = nullptr;
  void* detour = nullptr;
  HookOptions options = HookNoFlags;
  std::vector<uint8_t> original;  // the bytes the jump covers, as they were
  std::vector<uint8_t> jump;      // what Install writes over them
  // Thread-safe mode reads it on every thread once the jump is written.
  std::atomic<bool> jumpInPlace{false};
  uint64_t id = 0;             // thread-safe mode: the key of the per-thread marks
  void* trampoline = nullptr;  // thread-safe mode
};

}  // namespace detail

namespace {

using detail::HookHandle;

// The decoder looks at most at the jump's length plus one longest instruction.
constexpr size_t kDecodeWindow = kAbsoluteJumpSize + 15;
// A thread-safe hook's code page: the trampoline first (the relocated instructions, which
// rewritten branches make longer than the at most 28 bytes they were, and a 14-byte jump), then
// its dispatch record, then the dispatcher stub, each on a 64-byte boundary.
constexpr size_t kPieceAlignment = 64;

size_t AlignUp(size_t offset) { return (offset + kPieceAlignment - 1) & ~(kPieceAlignment - 1); }

bool IsThreadSafe(HookOptions options) { return (options & HookOptionThreadSafe) != 0; }

size_t JumpSize(HookOptions options) {
  bool absolute = (options & (HookOption64BitJump | HookOptionThreadSafe)) != 0;
  return absolute ? kAbsoluteJumpSize : kRelativeJumpSize;
}

// Why a per-thread Install/Remove failed.
enum class ThreadFailure { kNone, kAlreadyRemoved, kNotRemoved, kTooManyRemoved };

// GetError hands out references, so the texts are statics.
const std::string& Message(ThreadFailure failure) {
  static const std::string none;
  static const std::string alreadyRemoved = "the hook is already removed on this thread";
  static const std::string notRemoved = "the hook is already installed on this thread";
  static const std::string tooMany = "this thread has too many hooks removed at once";
  switch (failure) {
    case ThreadFailure::kAlreadyRemoved: return alreadyRemoved;
    case ThreadFailure::kNotRemoved: return notRemoved;
    case ThreadFailure::kTooManyRemoved: return tooMany;
    case ThreadFailure::kNone: break;
  }
  return none;
}

// The calling thread's last failed per-thread Install/Remove and its hook.
struct LastThreadFailure {
  uint64_t hookId;
  ThreadFailure failure;
};
thread_local LastThreadFailure t_lastFailure{0, ThreadFailure::kNone};

bool TargetAccessible(const std::vector<MappedRange>& mappings, uintptr_t target, size_t size) {
  return AccessibleLength(mappings, target, size, PROT_READ | PROT_EXEC) >= size;
}

void CheckTargetMemory(uintptr_t target, size_t size) {
  std::vector<MappedRange> mappings = RecentMappings();
  if (TargetAccessible(mappings, target, size)) return;
  // Not so in the recent mappings: look again before saying why.
  mappings = RecentMappings(true);
  std::string bytes = "the " + std::to_string(size) + " bytes at " + Hex(target);
  if (AccessibleLength(mappings, target, size, 0) < size)
    throw Error(bytes + " are not all mapped");
  if (AccessibleLength(mappings, target, size, PROT_EXEC) < size)
    throw Error(bytes + " are not all in executable memory");
  if (AccessibleLength(mappings, target, size, PROT_READ) < size)
    throw Error(bytes + " are not all readable");
}

std::vector<uint8_t> AbsoluteJump(uintptr_t destination) {
  CodeBuffer code;
  EmitAbsoluteJump(code, destination);
  return code.bytes();
}

std::vector<uint8_t> ClassicJump(uintptr_t target, uintptr_t detour, HookOptions options) {
  if (options & HookOption64BitJump) return AbsoluteJump(detour);
  int64_t distance =
      static_cast<int64_t>(detour) - static_cast<int64_t>(target + kRelativeJumpSize);
  if (!FitsInt32(distance))
    throw Error("the detour is more than 2 GB from the target, out of reach of a 5-byte jump;"
                " use HookOption64BitJump");
  CodeBuffer code;
  EmitRelativeJump(code, target, detour);
  return code.bytes();
}

// Builds the trampoline and the dispatcher of a thread-safe hook in a page near the target, so
// the trampoline's disp32 and rel32 fields still reach what the original instructions reached.
void BuildThreadSafeEntry(HookHandle& handle) {
  const uintptr_t target = reinterpret_cast<uintptr_t>(handle.target);
  size_t readable = AccessibleLength(RecentMappings(), target, kDecodeWindow, PROT_READ | PROT_EXEC);
  if (readable < kDecodeWindow)
    readable = AccessibleLength(RecentMappings(true), target, kDecodeWindow, PROT_READ | PROT_EXEC);
  size_t covered = x86::PrologueLength(handle.target, readable, kAbsoluteJumpSize);
  NearCodePage page(target);
  uint8_t* base = page.data();
  CodeBuffer trampoline;
  trampoline.Append(x86::Relocate(handle.target, covered, reinterpret_cast<uintptr_t>(base)));
  EmitStacklessJump(trampoline, target + covered);
  const size_t recordOffset = AlignUp(trampoline.bytes().size());
  const size_t stubOffset = AlignUp(recordOffset + sizeof(DispatchRecord));
  std::memcpy(base, trampoline.bytes().data(), trampoline.bytes().size());

  handle.id = NewHookId();
  auto* record = new (base + recordOffset) DispatchRecord{handle.id, base, handle.detour};
  std::vector<uint8_t> stub = BuildDispatcher(record);
  if (stubOffset + stub.size() > page.size()) throw Error("the trampoline does not fit its page");
  std::memcpy(base + stubOffset, stub.data(), stub.size());
  // The page is never unmapped, not even by ~Hook: another thread may still be running inside
  // the trampoline or the stub when the hook goes.
  handle.trampoline = page.Seal();
  handle.jump = AbsoluteJump(reinterpret_cast<uintptr_t>(base + stubOffset));
}

std::unique_ptr<HookHandle> CreateHandle(void* target, void* detour, HookOptions options) {
  if (!target) throw Error("the target is null");
  if (!detour) throw Error("the detour is null");
  auto handle = std::make_unique<HookHandle>();
  handle->target = static_cast<uint8_t*>(target);
  handle->detour = detour;
  handle->options = options;
  const size_t size = JumpSize(options);
  CheckTargetMemory(reinterpret_cast<uintptr_t>(target), size);
  handle->original.assign(handle->target, handle->target + size);
  if (IsThreadSafe(options))
    BuildThreadSafeEntry(*handle);
  else
    handle->jump = ClassicJump(reinterpret_cast<uintptr_t>(target),
                               reinterpret_cast<uintptr_t>(detour), options);
  return handle;
}

}  // namespace

Hook::Hook() = default;

Hook::~Hook() {
  if (!handle_ || !handle_->jumpInPlace) return;
  if (IsThreadSafe(handle_->options)) SetBypassed(handle_->id, false);
  try {
    WriteCode(handle_->target, handle_->original.data(), handle_->original.size());
  } catch (const Error&) {
    // Nobody is left to tell; the target keeps a jump to code that stays valid.
  }
}

bool Hook::Install(void* target, void* detour, HookOptions options) {
  if (!handle_) {
    try {
      handle_ = CreateHandle(target, detour, options);
    } catch (const Error& e) {
      return Fail(e.what());
    }
  }
  return Install();
}

bool Hook::Install() {
  if (!handle_) return Fail("the hook has no target");
  if (!handle_->jumpInPlace) return Write(true);
  if (IsThreadSafe(handle_->options)) return MarkOnThisThread(false);
  return Fail("the hook is already installed");
}

bool Hook::Remove() {
  if (!handle_) return Fail("the hook has no target");
  if (!handle_->jumpInPlace) return Fail("the hook is not installed");
  if (IsThreadSafe(handle_->options)) return MarkOnThisThread(true);
  return Write(false);
}

bool Hook::IsInstalled() const {
  if (!handle_ || !handle_->jumpInPlace) return false;
  return !IsThreadSafe(handle_->options) || !IsBypassed(handle_->id);
}

void* Hook::GetTarget() const { return handle_ ? handle_->target : nullptr; }

void* Hook::GetDetour() const { return handle_ ? handle_->detour : nullptr; }

void* Hook::GetTrampoline() const { return handle_ ? handle_->trampoline : nullptr; }

const std::string& Hook::GetError() const {
  if (handle_ && IsThreadSafe(handle_->options) && handle_->jumpInPlace) {
    bool mine = t_lastFailure.hookId == handle_->id;
    return Message(mine ? t_lastFailure.failure : ThreadFailure::kNone);
  }
  return error_;
}

// Writes the jump (or the saved bytes back) over the target.
bool Hook::Write(bool jump) {
  const std::vector<uint8_t>& bytes = jump ? handle_->jump : handle_->original;
  try {
    WriteCode(handle_->target, bytes.data(), bytes.size());
  } catch (const Error& e) {
    // Restoring the protection may fail after the write: go by what the target holds now.
    const std::vector<uint8_t>& written = handle_->jump;
    handle_->jumpInPlace = std::memcmp(handle_->target, written.data(), written.size()) == 0;
    return Fail(e.what());
  }
  handle_->jumpInPlace = jump;
  error_.clear();
  return true;
}

// Per-thread Remove (bypassed) or Install. It never touches error_, which other threads may read.
bool Hook::MarkOnThisThread(bool bypassed) {
  const uint64_t id = handle_->id;
  MarkChange change = SetBypassed(id, bypassed);
  if (change == MarkChange::kChanged) {
    if (t_lastFailure.hookId == id) t_lastFailure = {0, ThreadFailure::kNone};
    return true;
  }
  ThreadFailure failure = change == MarkChange::kNoRoom ? ThreadFailure::kTooManyRemoved
                          : bypassed                    ? ThreadFailure::kAlreadyRemoved
                                                        : ThreadFailure::kNotRemoved;
  t_lastFailure = {id, failure};
  return false;
}

bool Hook::Fail(const std::string& message) {
  error_ = message;
  return false;
}

ScopedHookRemove::ScopedHookRemove(Hook* hook) : hook_(hook), removed_(hook->Remove()) {}

ScopedHookRemove::~ScopedHookRemove() {
  if (removed_) hook_->Install();
}

}  // namespace subhook
