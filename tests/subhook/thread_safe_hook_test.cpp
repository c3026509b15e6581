// Thread-safe hooks: the jump that stays, per-thread Remove/Install, the relocated trampoline and
// the dispatcher that must hand every argument register and the stack through untouched.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "code_memory.h"
#include "dispatcher.h"
#include "hook_test_support.h"
#include "subhook.h"

namespace subhook_test {
namespace {

using subhook::Hook;
using subhook::ScopedHookRemove;

constexpr subhook::HookOptions kThreadSafe =
    subhook::HookOptionThreadSafe | subhook::HookOption64BitJump;
constexpr size_t kJumpSize = 14;

volatile int g_sink = 0;

SUBHOOK_TEST_TARGET int Square(int x) {
  asm volatile("");
  g_sink = g_sink + x;
  return x * x;
}

SUBHOOK_TEST_TARGET int Cube(int x) {
  asm volatile("");
  g_sink = g_sink - x;
  return x * x * x;
}

int Negate(int x) { return -x; }

// Runs `body` on a thread of its own and waits for it.
template <typename Body>
void OnAnotherThread(Body body) {
  std::thread(body).join();
}

TEST(ThreadSafeHook, JumpStaysWhileRemoveAndInstallActPerThread) {
  const std::vector<uint8_t> original = BytesAt(Address(Square), kJumpSize);
  Hook hook;
  ASSERT_TRUE(hook.Install(Address(Square), Address(Negate), kThreadSafe)) << hook.GetError();
  const std::vector<uint8_t> jump = BytesAt(Address(Square), kJumpSize);
  EXPECT_NE(jump, original);
  EXPECT_EQ(jump[0], 0x68);
  EXPECT_EQ(jump[13], 0xC3);
  EXPECT_EQ(Square(3), -3);
  ASSERT_NE(hook.GetTrampoline(), nullptr);
  EXPECT_EQ(As<int(int)>(hook.GetTrampoline())(3), 9);

  EXPECT_FALSE(hook.Install());
  EXPECT_TRUE(Contains(hook.GetError(), "already installed on this thread")) << hook.GetError();
  EXPECT_TRUE(hook.Remove());
  EXPECT_EQ(hook.GetError(), "");
  EXPECT_FALSE(hook.IsInstalled());
  EXPECT_EQ(BytesAt(Address(Square), kJumpSize), jump);
  EXPECT_EQ(Square(3), 9);
  EXPECT_FALSE(hook.Remove());
  EXPECT_TRUE(Contains(hook.GetError(), "already removed on this thread")) << hook.GetError();

  OnAnotherThread([&] {
    EXPECT_TRUE(hook.IsInstalled());
    EXPECT_EQ(hook.GetError(), "");
    EXPECT_EQ(Square(3), -3);
  });

  EXPECT_TRUE(hook.Install());
  EXPECT_TRUE(hook.IsInstalled());
  EXPECT_EQ(Square(3), -3);
}

TEST(ThreadSafeHook, DestructorPutsBackTheOriginalBytesAndKeepsTheTrampoline) {
  const std::vector<uint8_t> original = BytesAt(Address(Square), kJumpSize);
  void* trampoline = nullptr;
  {
    Hook hook;
    ASSERT_TRUE(hook.Install(Address(Square), Address(Negate), kThreadSafe));
    trampoline = hook.GetTrampoline();
  }
  EXPECT_EQ(BytesAt(Address(Square), kJumpSize), original);
  EXPECT_EQ(Square(4), 16);
  // A thread may still have been inside it, so it outlives the hook.
  EXPECT_EQ(As<int(int)>(trampoline)(4), 16);
}

TEST(ThreadSafeHook, GuardsBypassOnlyTheirOwnThread) {
  Hook hook;
  ASSERT_TRUE(hook.Install(Address(Square), Address(Negate), kThreadSafe));
  {
    ScopedHookRemove outer(&hook);
    {
      ScopedHookRemove inner(&hook);
      EXPECT_EQ(Square(5), 25);
      OnAnotherThread([] { EXPECT_EQ(Square(5), -5); });
    }
    EXPECT_FALSE(hook.IsInstalled());
    EXPECT_EQ(Square(5), 25);
    OnAnotherThread([&] {
      ScopedHookRemove there(&hook);
      EXPECT_EQ(Square(5), 25);
    });
  }
  EXPECT_TRUE(hook.IsInstalled());
  EXPECT_EQ(Square(5), -5);
}

TEST(ThreadSafeHook, MarksOfSeveralHooksAreIndependent) {
  Hook square, cube;
  ASSERT_TRUE(square.Install(Address(Square), Address(Negate), kThreadSafe));
  ASSERT_TRUE(cube.Install(Address(Cube), Address(Negate), kThreadSafe));
  ScopedHookRemove guard(&square);
  EXPECT_EQ(Square(2), 4);
  EXPECT_EQ(Cube(2), -2);
  ScopedHookRemove second(&cube);
  EXPECT_EQ(Cube(2), 8);
  OnAnotherThread([] {
    EXPECT_EQ(Square(2), -2);
    EXPECT_EQ(Cube(2), -2);
  });
}

// Marks live in a fixed per-thread array; one too many is refused and leaves the others working.
TEST(ThreadSafeHook, RefusesToBypassMoreHooksThanAThreadHolds) {
  constexpr size_t kHooks = subhook::kMaxBypassedPerThread + 1;
  constexpr size_t kSpacing = 32;
  const std::vector<uint8_t> code = IncrementCode();
  Pages pages(1);
  for (size_t i = 0; i < kHooks; ++i)
    std::memcpy(pages.begin() + i * kSpacing, code.data(), code.size());
  pages.ProtectAll(PROT_READ | PROT_EXEC);
  std::vector<std::unique_ptr<Hook>> hooks;
  for (size_t i = 0; i < kHooks; ++i) {
    hooks.push_back(std::make_unique<Hook>());
    ASSERT_TRUE(hooks[i]->Install(pages.begin() + i * kSpacing, Address(Negate), kThreadSafe));
  }
  for (size_t i = 0; i + 1 < kHooks; ++i) EXPECT_TRUE(hooks[i]->Remove()) << i;
  Hook& last = *hooks.back();
  EXPECT_FALSE(last.Remove());
  EXPECT_TRUE(Contains(last.GetError(), "too many hooks removed")) << last.GetError();
  EXPECT_TRUE(last.IsInstalled());
  EXPECT_EQ(As<int(int)>(pages.begin())(1), 2);
  EXPECT_EQ(As<int(int)>(last.GetTarget())(1), -1);
  EXPECT_TRUE(hooks[0]->Install());
  EXPECT_TRUE(last.Remove());
  EXPECT_EQ(As<int(int)>(last.GetTarget())(1), 2);
  for (size_t i = 1; i < kHooks; ++i) EXPECT_TRUE(hooks[i]->Install()) << i;
}

TEST(ThreadSafeHook, RefusesProloguesItCannotRelocate) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    const char* error;
  };
  const std::vector<uint8_t> nops(16, 0x90);
  const Case cases[] = {
      // push rbp; mov rbp, rsp; jmp short +8: the function goes on elsewhere, and the jump
      // would overwrite what follows
      {"jump out of it", {0x55, 0x48, 0x89, 0xE5, 0xEB, 0x08}, "ends at offset 6"},
      // push rbp; (06 is invalid in 64-bit mode)
      {"unknown opcode", {0x55, 0x06}, "unknown opcode 0x06 at offset 1"},
      // xor eax, eax; ret
      {"too short", {0x31, 0xC0, 0xC3}, "ends at offset 3"},
      // xor eax, eax; jz rel32 back to offset 3, inside itself
      {"branch into an instruction",
       {0x31, 0xC0, 0x0F, 0x84, 0xFB, 0xFF, 0xFF, 0xFF},
       "lands at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages(1);
    std::vector<uint8_t> code = c.code;
    code.insert(code.end(), nops.begin(), nops.end());
    std::memcpy(pages.begin(), code.data(), code.size());
    pages.ProtectAll(PROT_READ | PROT_EXEC);
    Hook hook;
    EXPECT_FALSE(hook.Install(pages.begin(), Address(Negate), kThreadSafe));
    EXPECT_TRUE(Contains(hook.GetError(), c.error)) << hook.GetError();
    EXPECT_EQ(hook.GetTrampoline(), nullptr);
    EXPECT_EQ(BytesAt(pages.begin(), code.size()), code);
  }
}

// The engine's state constructor opens like this: pushes, a test and a jne rel8 out of the 14
// bytes. The hook takes it, and the trampoline follows both ways of the branch.
TEST(ThreadSafeHook, TakesAPrologueWithAShortConditionalBranch) {
  const std::vector<uint8_t> code = {
      0x55, 0x41, 0x57, 0x53,        // push rbp; push r15; push rbx
      0x85, 0xFF,                    // test edi, edi
      0x75, 0x0E,                    // jne 22
      0xB8, 0x2A, 0, 0, 0,           // mov eax, 42
      0x90, 0x90, 0x90,              // nops to 16
      0x5B, 0x41, 0x5F, 0x5D, 0xC3,  // pop rbx; pop r15; pop rbp; ret
      0xCC,
      0x8D, 0x47, 0x01,              // 22: lea eax, [rdi+1]
      0xEB, 0xF5};                   // jmp 16
  Pages pages(1);
  std::memcpy(pages.begin(), code.data(), code.size());
  pages.ProtectAll(PROT_READ | PROT_EXEC);
  auto* target = As<int(int)>(pages.begin());
  ASSERT_EQ(target(0), 42);
  ASSERT_EQ(target(5), 6);
  Hook hook;
  ASSERT_TRUE(hook.Install(pages.begin(), Address(Negate), kThreadSafe)) << hook.GetError();
  EXPECT_EQ(target(5), -5);
  ScopedHookRemove guard(&hook);
  EXPECT_EQ(target(0), 42);
  EXPECT_EQ(target(5), 6);
}

// Read by hand-assembled code through RIP-relative operands.
volatile int64_t g_ripBase = 0;
volatile int64_t g_ripAddend = 0;

SUBHOOK_TEST_TARGET int64_t RipBase() { return g_ripBase; }

int64_t MinusOne() { return -1; }

int32_t Rel32(const uint8_t* fieldEnd, const volatile void* destination) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(destination) -
                              reinterpret_cast<intptr_t>(fieldEnd));
}

// int64_t f() { return RipBase() + g_ripAddend; } with a rel32 call and a RIP-relative load in
// its first 14 bytes, in a page near this binary so both reach.
std::vector<uint8_t> RipRelativeCode(const uint8_t* at) {
  std::vector<uint8_t> code = {
      0x48, 0x83, 0xEC, 0x08,              // sub rsp, 8 (the call needs rsp 16-aligned)
      0xE8, 0, 0, 0, 0,                    // call RipBase
      0x48, 0x03, 0x05, 0, 0, 0, 0,        // add rax, [rip + g_ripAddend]
      0x48, 0x83, 0xC4, 0x08,              // add rsp, 8
      0xC3};                               // ret
  int32_t call = Rel32(at + 9, Address(RipBase));
  int32_t load = Rel32(at + 16, &g_ripAddend);
  std::memcpy(&code[5], &call, 4);
  std::memcpy(&code[12], &load, 4);
  return code;
}

TEST(ThreadSafeHook, RelocatesRipRelativeOperandsAndCalls) {
  subhook::NearCodePage page(reinterpret_cast<uintptr_t>(&g_ripAddend));
  const std::vector<uint8_t> code = RipRelativeCode(page.data());
  std::memcpy(page.data(), code.data(), code.size());
  ASSERT_EQ(mprotect(page.data(), page.size(), PROT_READ | PROT_EXEC), 0);
  auto* function = As<int64_t()>(page.data());
  g_ripBase = 40000000000;
  g_ripAddend = 2;
  ASSERT_EQ(function(), 40000000002);

  Hook hook;
  ASSERT_TRUE(hook.Install(page.data(), Address(MinusOne), kThreadSafe)) << hook.GetError();
  EXPECT_EQ(function(), -1);
  auto* trampoline = As<int64_t()>(hook.GetTrampoline());
  EXPECT_EQ(trampoline(), 40000000002);
  g_ripAddend = 7;
  EXPECT_EQ(trampoline(), 40000000007);
  ScopedHookRemove guard(&hook);
  EXPECT_EQ(function(), 40000000007);
}

// A leaf function keeps x and 5 in its red zone during its first 14 bytes and adds them after:
// the trampoline's jump back into it must not write below rsp.
const std::vector<uint8_t> kRedZoneCode = {
    0x89, 0x7C, 0x24, 0xF8,                          // mov [rsp-8], edi
    0xC7, 0x44, 0x24, 0xF0, 0x05, 0x00, 0x00, 0x00,  // mov dword [rsp-16], 5
    0x66, 0x90,                                      // xchg ax, ax
    0x8B, 0x44, 0x24, 0xF8,                          // mov eax, [rsp-8]
    0x03, 0x44, 0x24, 0xF0,                          // add eax, [rsp-16]
    0xC3};                                           // ret

TEST(ThreadSafeHook, TrampolineLeavesTheRedZoneAlone) {
  Pages pages(1);
  std::memcpy(pages.begin(), kRedZoneCode.data(), kRedZoneCode.size());
  pages.ProtectAll(PROT_READ | PROT_EXEC);
  auto* addFive = As<int(int)>(pages.begin());
  ASSERT_EQ(addFive(3), 8);
  Hook hook;
  ASSERT_TRUE(hook.Install(pages.begin(), Address(Negate), kThreadSafe)) << hook.GetError();
  EXPECT_EQ(addFive(3), -3);
  EXPECT_EQ(As<int(int)>(hook.GetTrampoline())(3), 8);
  ScopedHookRemove guard(&hook);
  EXPECT_EQ(addFive(3), 8);
}

// What the detour saw and where its stack was.
struct SeenArguments {
  long integers[6];
  double doubles[3];
};
SeenArguments g_seen;
Hook* g_mixHook = nullptr;

// 0 when called with the stack aligned as the ABI wants: rbp of a frame sits on a 16-byte boundary.
SUBHOOK_TEST_TARGET uintptr_t FrameMisalignment() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) % 16;
}

uintptr_t g_originalMisalignment = 99;

SUBHOOK_TEST_TARGET double Mix(long a, long b, long c, long d, long e, long f, double x, double y,
                               double z) {
  g_originalMisalignment = FrameMisalignment();
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * x + 8 * y + 9 * z;
}

uintptr_t g_detourMisalignment = 99;

double MixThenAddAThousand(long a, long b, long c, long d, long e, long f, double x, double y,
                           double z) {
  g_seen = {{a, b, c, d, e, f}, {x, y, z}};
  g_detourMisalignment = FrameMisalignment();
  ScopedHookRemove guard(g_mixHook);
  return Mix(a, b, c, d, e, f, x, y, z) + 1000;
}

TEST(ThreadSafeHook, DispatcherKeepsArgumentRegistersAndStackAlignment) {
  Hook hook;
  g_mixHook = &hook;
  ASSERT_TRUE(hook.Install(Address(Mix), Address(MixThenAddAThousand), kThreadSafe))
      << hook.GetError();
  const double expected =
      1 + 2 * -2 + 3 * 3 + 4 * -4 + 5 * 5 + 6 * -6 + 7 * 0.5 + 8 * -0.25 + 9 * 8;
  EXPECT_EQ(Mix(1, -2, 3, -4, 5, -6, 0.5, -0.25, 8), expected + 1000);
  const SeenArguments sent = {{1, -2, 3, -4, 5, -6}, {0.5, -0.25, 8}};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_seen.integers[i], sent.integers[i]) << "integer " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g_seen.doubles[i], sent.doubles[i]) << "double " << i;
  EXPECT_EQ(g_detourMisalignment, 0u);
  EXPECT_EQ(g_originalMisalignment, 0u);
}

// Variadic functions read al (how many vector registers carry arguments) in their prologue, so
// these catch a dispatcher that loses rax or an xmm register on the way to the detour or the
// original.
double SumDoubles(int count, ...) {
  va_list list;
  va_start(list, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += va_arg(list, double);
  va_end(list);
  return sum;
}

double NegatedSum(int count, ...) {
  va_list list;
  va_start(list, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum -= va_arg(list, double);
  va_end(list);
  return sum;
}

// A compiled variadic function opens with test al, al; je rel8, which no trampoline can take.
// The target is therefore a thunk near this binary: two 7-byte nops, then jmp rel32 to
// SumDoubles, so the original still reads al and the xmm registers as the caller left them.
std::vector<uint8_t> SumThunkCode(const uint8_t* at) {
  std::vector<uint8_t> code = {0x0F, 0x1F, 0x80, 0, 0, 0, 0,  // nopl [rax + disp32]
                               0x0F, 0x1F, 0x80, 0, 0, 0, 0,  // nopl [rax + disp32]
                               0xE9, 0,    0,    0, 0};       // jmp SumDoubles
  int32_t jump = Rel32(at + code.size(), Address(SumDoubles));
  std::memcpy(&code[15], &jump, 4);
  return code;
}

TEST(ThreadSafeHook, DispatcherKeepsTheVectorCountOfVariadicCalls) {
  subhook::NearCodePage page(reinterpret_cast<uintptr_t>(Address(SumDoubles)));
  const std::vector<uint8_t> code = SumThunkCode(page.data());
  std::memcpy(page.data(), code.data(), code.size());
  ASSERT_EQ(mprotect(page.data(), page.size(), PROT_READ | PROT_EXEC), 0);
  auto* sum = As<double(int, ...)>(page.data());
  ASSERT_EQ(sum(5, 1.0, 2.0, 4.0, 8.0, 16.0), 31.0);

  Hook hook;
  ASSERT_TRUE(hook.Install(page.data(), Address(NegatedSum), kThreadSafe)) << hook.GetError();
  EXPECT_EQ(sum(5, 1.0, 2.0, 4.0, 8.0, 16.0), -31.0);
  ScopedHookRemove guard(&hook);
  EXPECT_EQ(sum(5, 1.0, 2.0, 4.0, 8.0, 16.0), 31.0);
}

std::atomic<long> g_originalCalls{0};
std::atomic<long> g_detourCalls{0};
std::atomic<int> g_lastCounted{0};
Hook* g_countHook = nullptr;

SUBHOOK_TEST_TARGET int Count(int x) {
  g_originalCalls.fetch_add(1, std::memory_order_relaxed);
  g_lastCounted.store(x, std::memory_order_relaxed);
  return x + 1;
}

int CountTwice(int x) {
  g_detourCalls.fetch_add(1, std::memory_order_relaxed);
  ScopedHookRemove guard(g_countHook);
  return 2 * Count(x);
}

// A detour that takes itself out around its call to the target changes no protection in the
// thread-safe mode; the classic mode, the baseline, writes code twice per call.
TEST(ThreadSafeHook, RemovingDetourChangesNoProtectionPerCall) {
  constexpr int kCalls = 50;
  const struct {
    const char* name;
    subhook::HookOptions options;
    uint64_t perCall;
  } modes[] = {{"thread-safe", kThreadSafe, 0}, {"classic", subhook::HookOption64BitJump, 4}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Hook hook;
    g_countHook = &hook;
    ASSERT_TRUE(hook.Install(Address(Count), Address(CountTwice), mode.options)) << hook.GetError();
    const uint64_t before = subhook::ProtectionChanges();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(Count(i), 2 * (i + 1));
    EXPECT_EQ(subhook::ProtectionChanges() - before, mode.perCall * kCalls);
  }
}

// Half the threads go through the detour, which removes the hook for itself and calls the
// original; the other half call the original under a guard of their own.
TEST(ThreadSafeHook, ManyThreadsCallThroughARemovingDetour) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  Hook hook;
  g_countHook = &hook;
  ASSERT_TRUE(hook.Install(Address(Count), Address(CountTwice), kThreadSafe)) << hook.GetError();
  g_originalCalls = 0;
  g_detourCalls = 0;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        if (t % 2 == 0) {
          if (Count(i) != 2 * (i + 1)) ++wrong;
        } else {
          ScopedHookRemove guard(&hook);
          if (Count(i) != i + 1) ++wrong;
        }
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(g_detourCalls, kThreads / 2 * kCalls);
  EXPECT_EQ(g_originalCalls, kThreads * kCalls);
  EXPECT_TRUE(hook.IsInstalled());
}

}  // namespace
}  // namespace subhook_test
