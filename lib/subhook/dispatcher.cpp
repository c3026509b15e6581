// Dispatcher stubs of thread-safe hooks and the per-thread marks they consult.
#include "dispatcher.h"

#include <atomic>
#include <cstddef>

#include "x86_emit.h"

namespace subhook {
namespace {

// The hooks a thread has bypassed, as an unordered list: a thread holds only as many marks as it
// has guards open, so a scan beats any structure. Plain data on purpose: no constructor to run
// when a thread first reaches a stub and no destructor before its last call at thread exit.
struct ThreadMarks {
  uint64_t hooks[kMaxBypassedPerThread];
  unsigned count;
};
thread_local ThreadMarks t_marks;

std::atomic<uint64_t> g_lastHookId{0};

int FindMark(uint64_t hookId) {
  for (unsigned i = 0; i < t_marks.count; ++i)
    if (t_marks.hooks[i] == hookId) return static_cast<int>(i);
  return -1;
}

// Runs on every call through every stub: no locks, no allocation, nothing that can throw.
const void* Resolve(const DispatchRecord* record) noexcept {
  return FindMark(record->hookId) >= 0 ? record->trampoline : record->detour;
}

constexpr uint8_t kXmmArguments = 8;
// The target is entered with rsp 8 bytes off a multiple of 16 (the return address). Eight pushes
// keep it so; 136 bytes, room for xmm0-xmm7 and 8 more, make it a multiple of 16 for the call.
constexpr uint8_t kXmmArea = 136;

// movups [rsp + 16n], xmm<n> (0F 11) or movups xmm<n>, [rsp + 16n] (0F 10).
void MoveXmm(CodeBuffer& code, uint8_t opcode, uint8_t n) {
  const uint8_t modrm = static_cast<uint8_t>(0x44 | n << 3);  // [rsp + disp8] through a SIB
  code.Bytes({0x0F, opcode, modrm, 0x24, static_cast<uint8_t>(16 * n)});
}

void SaveRegisters(CodeBuffer& code) {
  code.Bytes({0x57, 0x56, 0x52, 0x51});               // push rdi, rsi, rdx, rcx
  code.Bytes({0x41, 0x50, 0x41, 0x51});               // push r8, r9
  code.Bytes({0x50, 0x41, 0x52});                     // push rax (vector count), r10 (chain)
  code.Bytes({0x48, 0x81, 0xEC, kXmmArea, 0, 0, 0});  // sub rsp, kXmmArea
  for (uint8_t n = 0; n < kXmmArguments; ++n) MoveXmm(code, 0x11, n);
}

void RestoreRegisters(CodeBuffer& code) {
  for (uint8_t n = 0; n < kXmmArguments; ++n) MoveXmm(code, 0x10, n);
  code.Bytes({0x48, 0x81, 0xC4, kXmmArea, 0, 0, 0});  // add rsp, kXmmArea
  code.Bytes({0x41, 0x5A, 0x58});                     // pop r10, rax
  code.Bytes({0x41, 0x59, 0x41, 0x58});               // pop r9, r8
  code.Bytes({0x59, 0x5A, 0x5E, 0x5F});               // pop rcx, rdx, rsi, rdi
}

}  // namespace

std::vector<uint8_t> BuildDispatcher(const DispatchRecord* record) {
  CodeBuffer code;
  SaveRegisters(code);
  code.Bytes({0x48, 0xBF});  // mov rdi, record
  code.U64(reinterpret_cast<uint64_t>(record));
  code.Bytes({0x48, 0xB8});  // mov rax, Resolve
  code.U64(reinterpret_cast<uint64_t>(&Resolve));
  code.Bytes({0xFF, 0xD0});        // call rax
  code.Bytes({0x49, 0x89, 0xC3});  // mov r11, rax: r11 carries no argument
  RestoreRegisters(code);
  code.Bytes({0x41, 0xFF, 0xE3});  // jmp r11
  return code.bytes();
}

uint64_t NewHookId() { return ++g_lastHookId; }

MarkChange SetBypassed(uint64_t hookId, bool bypassed) {
  int index = FindMark(hookId);
  if ((index >= 0) == bypassed) return MarkChange::kUnchanged;
  if (!bypassed) {
    t_marks.hooks[index] = t_marks.hooks[--t_marks.count];
    return MarkChange::kChanged;
  }
  if (t_marks.count == kMaxBypassedPerThread) return MarkChange::kNoRoom;
  t_marks.hooks[t_marks.count++] = hookId;
  return MarkChange::kChanged;
}

bool IsBypassed(uint64_t hookId) { return FindMark(hookId) >= 0; }

}  // namespace subhook
