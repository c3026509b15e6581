// Classic hooks: the jumps they write, the bytes and page protection they put back, what they
// refuse, and the remove-call-install guard.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>

#include "hook_test_support.h"
#include "subhook.h"

namespace subhook_test {
namespace {

using subhook::Hook;
using subhook::HookOptions;
using subhook::ScopedHookRemove;

// Redirects small functions with classic hooks and checks the result three ways: by calling them,
// by comparing byte snapshots, and by reading page protection from the system. Most tests patch
// the same Triple, so each relies on the previous Hook, a local object, having restored it on
// destruction. Others patch hand-assembled code in pages they own, where protection and distance
// from the detour can be chosen. The guards at the end remove the jump for a scope and put it
// back.
volatile int g_sink = 0;

SUBHOOK_TEST_TARGET int Triple(int x) {
  // With the volatile update below, this gives the function a side effect, so the compiler can't
  // drop a call or merge two calls with equal arguments; each must run the patched entry.
  asm volatile("");
  g_sink = g_sink + x;
  return 3 * x;
}

int Negate(int x) { return -x; }

// Like the loader's detours: takes its own jump out and calls the target by its address.
Hook* g_callingHook = nullptr;
int CallOriginalPlusOne(int x) {
  // Without the guard, Triple would jump straight back here and recurse without end. Its
  // destructor reinstalls the jump after the sum is computed.
  ScopedHookRemove guard(g_callingHook);
  return Triple(x) + 1;
}

// One snapshot of this length covers the bytes either kind of jump overwrites, 5 or 14.
constexpr size_t kLongestJump = 14;

struct JumpKind {
  const char* name;
  HookOptions options;
};
// Both kinds can reach Negate from Triple because the two functions sit in the same binary.
const JumpKind kJumpKinds[] = {{"rel32", subhook::HookNoFlags},
                               {"absolute", subhook::HookOption64BitJump}};

TEST(ClassicHook, InstallRemoveAndReinstall) {
  for (const JumpKind& kind : kJumpKinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t> original = BytesAt(Address(Triple), kLongestJump);
    Hook hook;
    ASSERT_TRUE(hook.Install(Address(Triple), Address(Negate), kind.options)) << hook.GetError();
    EXPECT_EQ(hook.GetError(), "");
    EXPECT_TRUE(hook.IsInstalled());
    EXPECT_EQ(hook.GetTarget(), Address(Triple));
    EXPECT_EQ(hook.GetDetour(), Address(Negate));
    // A classic hook makes no relocated copy of the target; the original is reached by taking the
    // jump out.
    EXPECT_EQ(hook.GetTrampoline(), nullptr);
    EXPECT_EQ(Triple(5), -5);

    EXPECT_FALSE(hook.Install());
    EXPECT_NE(hook.GetError(), "");

    EXPECT_TRUE(hook.Remove());
    // The refused Install above left a message, so this also shows that a success clears it.
    EXPECT_EQ(hook.GetError(), "");
    EXPECT_FALSE(hook.IsInstalled());
    EXPECT_EQ(BytesAt(Address(Triple), kLongestJump), original);
    EXPECT_EQ(Triple(5), 15);
    EXPECT_FALSE(hook.Remove());
    EXPECT_NE(hook.GetError(), "");

    // Install without arguments reuses the target and detour of the first call. The hook stays
    // installed here, and its destructor restores Triple before the next kind takes its snapshot.
    EXPECT_TRUE(hook.Install());
    EXPECT_EQ(Triple(5), -5);
  }
}

TEST(ClassicHook, DestructorPutsBackTheOriginalBytes) {
  for (const JumpKind& kind : kJumpKinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t> original = BytesAt(Address(Triple), kLongestJump);
    {
      Hook hook;
      ASSERT_TRUE(hook.Install(Address(Triple), Address(Negate), kind.options));
      // Without this check, the comparison after the scope would pass even if Install had written
      // nothing.
      ASSERT_NE(BytesAt(Address(Triple), kLongestJump), original);
    }
    EXPECT_EQ(BytesAt(Address(Triple), kLongestJump), original);
    EXPECT_EQ(Triple(2), 6);
  }
}

// The expected bytes are assembled here by hand, not by the library's encoder.
TEST(ClassicHook, WritesExactlyTheJumpOfItsKind) {
  const auto target = reinterpret_cast<uintptr_t>(Address(Triple));
  const auto detour = reinterpret_cast<uint64_t>(Address(Negate));
  const uint32_t low = static_cast<uint32_t>(detour), high = static_cast<uint32_t>(detour >> 32);
  // The displacement counts from the end of the 5-byte jump: a target at 0x1000 and a detour at
  // 0x1200 give 0x1200 - 0x1005 = 0x1FB.
  const int32_t rel = static_cast<int32_t>(static_cast<int64_t>(detour) - int64_t(target + 5));
  std::vector<uint8_t> absolute = {0x68, 0, 0, 0, 0, 0xC7, 0x44, 0x24, 0x04, 0, 0, 0, 0, 0xC3};
  // The absolute jump carries the detour's address in two halves, the low 32 bits at offset 1 and
  // the high 32 bits at offset 9.
  std::memcpy(&absolute[1], &low, 4);
  std::memcpy(&absolute[9], &high, 4);
  std::vector<uint8_t> relative = {0xE9, 0, 0, 0, 0};
  std::memcpy(&relative[1], &rel, 4);

  const std::vector<uint8_t> original = BytesAt(Address(Triple), 32);
  for (const auto& [options, jump] : {std::pair{subhook::HookOption64BitJump, absolute},
                                      std::pair{subhook::HookNoFlags, relative}}) {
    Hook hook;
    ASSERT_TRUE(hook.Install(Address(Triple), Address(Negate), options));
    std::vector<uint8_t> expected = jump;
    // The rest of the 32 bytes must be the original ones, 18 after the absolute jump and 27 after
    // the relative one, so a write past the jump's end fails the comparison.
    expected.insert(expected.end(), original.begin() + jump.size(), original.end());
    EXPECT_EQ(BytesAt(Address(Triple), 32), expected) << "jump of " << jump.size() << " bytes";
  }
}

TEST(ClassicHook, LeavesPageProtectionAsItWas) {
  const std::string before = PermissionsAt(Address(Triple));
  // The code must start out not writable, or a hook that left the page writable would go
  // unnoticed. The fourth letter tells private from shared and doesn't matter here.
  ASSERT_EQ(before.substr(0, 3), "r-x");
  Hook hook;
  ASSERT_TRUE(hook.Install(Address(Triple), Address(Negate), subhook::HookOption64BitJump));
  EXPECT_EQ(PermissionsAt(Address(Triple)), before);
  ASSERT_TRUE(hook.Remove());
  EXPECT_EQ(PermissionsAt(Address(Triple)), before);
}

// The jump covers the last 6 bytes of one page and the first 8 of the next. The second page is
// the read-only one, so a write that unprotects only the page of the target's first byte faults;
// and each page must get its own protection back.
TEST(ClassicHook, PatchesAcrossAPageBoundary) {
  Pages pages(2);
  // Of the 16 bytes of code, 6 land in page 0 and 10 in page 1. They are copied before page 1
  // loses its write permission.
  uint8_t* function = pages.page(1) - 6;
  const std::vector<uint8_t> code = IncrementCode();
  std::memcpy(function, code.data(), code.size());
  pages.Protect(0, PROT_READ | PROT_WRITE | PROT_EXEC);
  pages.Protect(1, PROT_READ | PROT_EXEC);
  const std::string first = PermissionsAt(pages.page(0)), second = PermissionsAt(pages.page(1));
  // If both pages read the same, giving one page the other's protection would pass unseen.
  ASSERT_NE(first, second);
  auto* increment = As<int(int)>(function);
  ASSERT_EQ(increment(7), 8);

  Hook hook;
  ASSERT_TRUE(hook.Install(function, Address(Negate), subhook::HookOption64BitJump))
      << hook.GetError();
  EXPECT_EQ(increment(7), -7);
  EXPECT_EQ(PermissionsAt(pages.page(0)), first);
  EXPECT_EQ(PermissionsAt(pages.page(1)), second);
  ASSERT_TRUE(hook.Remove());
  EXPECT_EQ(BytesAt(function, code.size()), code);
  EXPECT_EQ(PermissionsAt(pages.page(0)), first);
  EXPECT_EQ(PermissionsAt(pages.page(1)), second);
  EXPECT_EQ(increment(7), 8);
}

TEST(ClassicHook, RefusesTargetsItCannotPatch) {
  const std::vector<uint8_t> code = IncrementCode();
  Pages writable(1);
  std::memcpy(writable.begin(), code.data(), code.size());
  Pages executeOnly(1);
  std::memcpy(executeOnly.begin(), code.data(), code.size());
  executeOnly.ProtectAll(PROT_EXEC);
  std::unique_ptr<Pages> cutShort = FarPages(2);
  ASSERT_NE(cutShort, nullptr) << "no free address for the unmapped-page case";
  cutShort->UnmapLast();
  // Readable and executable, so the missing page is the only reason left to refuse this target.
  cutShort->ProtectAll(PROT_READ | PROT_EXEC);

  struct Case {
    const char* name;
    void* target;
    void* detour;
    const char* error;
  };
  const Case cases[] = {
      {"null target", nullptr, Address(Negate), "target is null"},
      {"null detour", Address(Triple), nullptr, "detour is null"},
      {"never mapped", reinterpret_cast<void*>(0x1000), Address(Negate), "not all mapped"},
      {"runs into an unmapped page", cutShort->end() - 4, Address(Negate), "not all mapped"},
      {"not executable", writable.begin(), Address(Negate), "not all in executable memory"},
      {"not readable", executeOnly.begin(), Address(Negate), "not all readable"},
  };
  for (const Case& c : cases) {
    // The case that runs into an unmapped page starts 4 bytes before the end, too few even for the
    // 5-byte jump, so both kinds must refuse it.
    for (const JumpKind& kind : kJumpKinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      Hook hook;
      EXPECT_FALSE(hook.Install(c.target, c.detour, kind.options));
      EXPECT_TRUE(Contains(hook.GetError(), c.error)) << hook.GetError();
      EXPECT_FALSE(hook.IsInstalled());
      // A refused Install must not remember its target, so the calls without arguments have
      // nothing to act on.
      EXPECT_FALSE(hook.Install());
      EXPECT_FALSE(hook.Remove());
      EXPECT_TRUE(Contains(hook.GetError(), "no target")) << hook.GetError();
    }
  }
  EXPECT_EQ(BytesAt(writable.begin(), code.size()), code);
  // The page was execute-only, so it is made readable before its bytes are compared.
  executeOnly.ProtectAll(PROT_READ);
  EXPECT_EQ(BytesAt(executeOnly.begin(), code.size()), code);
}

// A target more than 2 GB from the detour: the 5-byte jump cannot reach, the 14-byte one can.
TEST(ClassicHook, RefusesARel32JumpOutOfReach) {
  std::unique_ptr<Pages> pages = FarPages(1);
  ASSERT_NE(pages, nullptr) << "no free address far from the test binary";
  const std::vector<uint8_t> code = IncrementCode();
  std::memcpy(pages->begin(), code.data(), code.size());
  pages->ProtectAll(PROT_READ | PROT_EXEC);

  Hook rel32;
  // A signed 32-bit displacement reaches about 2 GB either way, while these pages lie at least 16
  // GB from the test code.
  EXPECT_FALSE(rel32.Install(pages->begin(), Address(Negate)));
  EXPECT_TRUE(Contains(rel32.GetError(), "out of reach of a 5-byte jump")) << rel32.GetError();
  EXPECT_EQ(BytesAt(pages->begin(), code.size()), code);

  // Declared after the pages, so it is destroyed first and restores the bytes while they are still
  // mapped.
  Hook absolute;
  ASSERT_TRUE(absolute.Install(pages->begin(), Address(Negate), subhook::HookOption64BitJump));
  EXPECT_EQ(As<int(int)>(pages->begin())(4), -4);
}

TEST(ClassicHook, ReportsAFailedProtectionChange) {
  const std::vector<uint8_t> code = IncrementCode();
  ReadOnlyFileCode file(code);
  // A folder mounted without execute permission is a limit of the machine, not a failure of the
  // hook, so the test is skipped.
  if (!file.begin()) GTEST_SKIP() << "the temporary folder does not allow executable mappings";
  Hook hook;
  EXPECT_FALSE(hook.Install(file.begin(), Address(Negate), subhook::HookOption64BitJump));
  EXPECT_TRUE(Contains(hook.GetError(), "mprotect")) << hook.GetError();
  EXPECT_FALSE(hook.IsInstalled());
  EXPECT_EQ(BytesAt(file.begin(), code.size()), code);
  EXPECT_EQ(PermissionsAt(file.begin()).substr(0, 3), "r-x");
  EXPECT_EQ(As<int(int)>(file.begin())(1), 2);
}

TEST(ClassicHook, DetourReachesTheOriginalThroughAGuard) {
  Hook hook;
  // Set before Install, because the detour passes this pointer to its guard from the first call
  // on.
  g_callingHook = &hook;
  ASSERT_TRUE(hook.Install(Address(Triple), Address(CallOriginalPlusOne)));
  EXPECT_EQ(Triple(4), 13);
  EXPECT_TRUE(hook.IsInstalled());
  // The first call gave 3 * 4 + 1 = 13. This one gives 16 only if the guard put the jump back;
  // otherwise Triple would return 15.
  EXPECT_EQ(Triple(5), 16);
}

TEST(ClassicHook, NestedGuardsReinstallOnlyWhatTheyRemoved) {
  Hook hook;
  ASSERT_TRUE(hook.Install(Address(Triple), Address(Negate), subhook::HookOption64BitJump));
  {
    ScopedHookRemove outer(&hook);
    EXPECT_FALSE(hook.IsInstalled());
    {
      ScopedHookRemove inner(&hook);
      EXPECT_EQ(Triple(2), 6);
    }
    // The inner guard found the jump already out, so its end must not reinstall it; only the outer
    // guard does.
    EXPECT_FALSE(hook.IsInstalled());
    EXPECT_EQ(Triple(2), 6);
  }
  EXPECT_TRUE(hook.IsInstalled());
  EXPECT_EQ(Triple(2), -2);
}

}  // namespace
}  // namespace subhook_test
