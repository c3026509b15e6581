// A runaway script stays inside its fiber: a stack past the limit and an allocation the host
// allocator refuses become runtime errors, and the VM goes on working afterwards.
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "api_test_support.h"

namespace wrentest {
namespace {

// Host allocator with a ceiling on live bytes; every block carries its size in front.
struct Budget {
  // Counts payload bytes only; the header in front of each block is left out of the total.
  size_t live = 0;
  // With the default of SIZE_MAX the ceiling check refuses nothing, which is how the fixture
  // switches the limit off.
  size_t limit = SIZE_MAX;
};
Budget gBudget;
// Wider than the size_t it stores, so that the payload keeps a 16-byte alignment when malloc
// returns one.
constexpr size_t kHeader = 16;

// Serves allocation, growth, shrinking and freeing in one function, as the VM expects. The payload
// pointer is shifted back by kHeader to reach the stored size, so the old size never has to come
// from the caller.
void* budgetReallocate(void* memory, size_t newSize, void*) {
  char* block = memory == nullptr ? nullptr : static_cast<char*>(memory) - kHeader;
  size_t oldSize = 0;
  if (block != nullptr) std::memcpy(&oldSize, block, sizeof oldSize);
  // A new size of zero is the request to free. For a null block oldSize is still 0 and free does
  // nothing, so the count stays right.
  if (newSize == 0) {
    gBudget.live -= oldSize;
    std::free(block);
    return nullptr;
  }
  // Tested before realloc, so a refusal leaves the old block and the count untouched. With 100
  // bytes live, growing a block from 40 to 80 compares 140 with the limit.
  if (gBudget.live - oldSize + newSize > gBudget.limit) return nullptr;
  auto* resized = static_cast<char*>(std::realloc(block, newSize + kHeader));
  if (resized == nullptr) return nullptr;
  gBudget.live = gBudget.live - oldSize + newSize;
  // realloc carried the old header along, so it must be overwritten with the new size or the next
  // call would subtract the wrong amount.
  std::memcpy(resized, &newSize, sizeof newSize);
  return resized + kHeader;
}

// Huge.text(n): a foreign method handing the VM a string of n bytes.
void hugeText(WrenVM* vm) {
  std::string text(static_cast<size_t>(wrenGetSlotDouble(vm, 1)), 'x');
  wrenSetSlotBytes(vm, 0, text.data(), text.size());
}

// Only the class name decides; the method's module, signature and static flag are ignored.
WrenForeignMethodFn bindHuge(WrenVM*, const char*, const char* className, bool, const char*) {
  return std::strcmp(className, "Huge") == 0 ? hugeText : nullptr;
}

std::string errorsOf(const Recorder& recorder) {
  std::string all;
  for (const std::string& e : recorder.errors) all += e + "\n";
  return all;
}

// Tests call allowMore, then run a script, then expectWorking. All of them go through the one
// global budget, so the live count covers everything the VM holds.
class AllocationFailureTest : public VmTest {
 protected:
  AllocationFailureTest() {
    // The budget is global and outlasts each test, so it starts afresh here, before any VM exists
    // to allocate from it.
    gBudget = Budget{};
    config.reallocateFn = budgetReallocate;
    config.bindForeignMethodFn = bindHuge;
    config.initialHeapSize = 1024 * 1024;
  }
  // Runs before the base destructor frees the VM, while the tight limit of the last case may still
  // be set.
  ~AllocationFailureTest() override {
    gBudget.limit = SIZE_MAX;  // wrenFreeVM only frees
  }

  // Lets the VM allocate at most extra bytes more than it holds now.
  void allowMore(size_t extra) {
    // The first call creates the VM with no limit in force, so start-up is not refused. The
    // baseline is taken once, from a VM that has run no script.
    if (vm == nullptr) {
      start();
      baseline = gBudget.live;
    }
    // Counted from the current live bytes, so memory left from an earlier case does not shrink the
    // allowance.
    gBudget.limit = gBudget.live + extra;
  }

  // The VM runs ordinary code again, and a collection gives back what the failed run held.
  void expectWorking() {
    gBudget.limit = SIZE_MAX;
    recorder.output.clear();
    recorder.errors.clear();
    // Names run check1, check2 and so on, so a check does not execute in a module that an earlier
    // one used.
    std::string module = "check" + std::to_string(++checks);
    EXPECT_EQ(run("Fn.new {\n  var l = []\n  for (i in 0...1000) l.add(i.toString)\n"
                  "  System.print(l[999])\n}.call()",
                  module.c_str()),
              WREN_RESULT_SUCCESS)
        << errorsOf(recorder);
    EXPECT_EQ(recorder.output, "999\n");
    // Without a forced collection, garbage from the failed run could still be counted. The 1 MiB
    // margin leaves room for the modules that remain loaded.
    wrenCollectGarbage(vm);
    EXPECT_LT(gBudget.live, baseline + (1 << 20));
  }

  size_t baseline = 0;
  int checks = 0;
};

struct FailureCase {
  const char* name;
  const char* source;
  size_t budget;
};

TEST_F(AllocationFailureTest, RefusedAllocationsFailTheRunningFiber) {
  // Builds about 800 KB of source with 400,001 elements, so that the 2 MiB budget runs out during
  // compilation. The string must outlive the table, which keeps only its pointer.
  std::string bigLiteral = "var l = [";
  for (int i = 0; i < 400000; ++i) bigLiteral += "1,";
  bigLiteral += "1]";
  const FailureCase cases[] = {
      {"list_growth", "Fn.new {\n  var l = []\n  while (true) l.add(l.count)\n}.call()", 8 << 20},
      {"string_doubling", "Fn.new {\n  var s = \"ab\"\n  while (true) s = s + s\n}.call()", 8 << 20},
      {"map_growth",
       "Fn.new {\n  var m = {}\n  var i = 0\n  while (true) {\n    m[i] = i\n    i = i + 1\n  }\n}.call()",
       8 << 20},
      {"instances",
       "class P {\n  construct new() {}\n}\nFn.new {\n  var l = []\n  while (true) l.add(P.new())\n}.call()",
       8 << 20},
      {"fibers", "Fn.new {\n  var l = []\n  while (true) l.add(Fiber.new {})\n}.call()", 8 << 20},
      {"fiber_stack", "class R {\n  static f(n) { f(n + 1) }\n}\nR.f(0)", 2 << 20},
      {"foreign_result", "class Huge {\n  foreign static text(n)\n}\nHuge.text(64 * 1024 * 1024)",
       8 << 20},
      {"compiling", bigLiteral.c_str(), 2 << 20},
  };
  // The cases share one VM, so each also shows that the failure before it left the VM usable. The
  // case name doubles as the module name, which lets the trace be matched.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before run, which would otherwise start the VM itself and leave the baseline at 0.
    allowMore(c.budget);
    recorder.errors.clear();
    EXPECT_EQ(run(c.source, c.name), WREN_RESULT_RUNTIME_ERROR);
    ASSERT_FALSE(recorder.errors.empty());
    EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Out of memory.") << errorsOf(recorder);
    // Running out while compiling leaves no script frame to report, so only the message is
    // required there. Elsewhere the last entry must begin with a trace of the case's own module.
    if (std::strcmp(c.name, "compiling") != 0) {
      ASSERT_GE(recorder.errors.size(), 2u);
      EXPECT_EQ(recorder.errors.back().rfind(std::string("trace ") + c.name + " ", 0), 0u)
          << errorsOf(recorder);
    }
    expectWorking();
  }
}

TEST_F(AllocationFailureTest, TheCallerOfAFailedFiberCatchesIt) {
  allowMore(8 << 20);
  // try() hands the error text back as a value, so the run as a whole succeeds and no error
  // callback fires. Setting grow to null drops the fiber and its list, which the module variable
  // would otherwise keep alive through the collection in expectWorking.
  EXPECT_EQ(run("var grow = Fiber.new {\n  var l = []\n  while (true) l.add(l.count)\n}\n"
                "System.print(grow.try())\n"
                "System.print(grow.isDone)\n"
                "grow = null\n"
                "System.print(\"after\")",
                "caught"),
            WREN_RESULT_SUCCESS)
      << errorsOf(recorder);
  EXPECT_EQ(recorder.output, "Out of memory.\ntrue\nafter\n");
  EXPECT_TRUE(recorder.errors.empty()) << errorsOf(recorder);
  expectWorking();
}

class StackLimitTest : public VmTest {};

TEST_F(StackLimitTest, DeepTracesKeepBothEnds) {
  EXPECT_EQ(run("class A { static f { f } }\nA.f"), WREN_RESULT_RUNTIME_ERROR);
  // One message, 32 innermost frames, one line for the omitted frames and 32 outermost frames make
  // 66 entries. Indexes 1 to 32 and 34 to 65 are therefore frames, the last being the script
  // itself.
  ASSERT_EQ(recorder.errors.size(), 1u + 32 + 1 + 32);
  EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Stack overflow.");
  for (size_t i = 1; i <= 32; ++i) EXPECT_EQ(recorder.errors[i], "trace main 1: f");
  EXPECT_TRUE(std::regex_match(recorder.errors[33], std::regex(R"(trace main -1: \(\d+ frames omitted\))")))
      << recorder.errors[33];
  for (size_t i = 34; i < 65; ++i) EXPECT_EQ(recorder.errors[i], "trace main 1: f");
  EXPECT_EQ(recorder.errors[65], "trace main 2: (script)");
}

TEST_F(StackLimitTest, CallsFromTheHostGoOnAfterAnOverflow) {
  ASSERT_EQ(run("class A {\n  static f { f }\n  static ok { \"ok\" }\n}"), WREN_RESULT_SUCCESS);
  WrenHandle* runaway = wrenMakeCallHandle(vm, "f");
  WrenHandle* ok = wrenMakeCallHandle(vm, "ok");
  // The second round shows that neither the overflow nor the successful call after it spoils the
  // handles or the VM.
  for (int round = 0; round < 2; ++round) {
    recorder.errors.clear();
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, "main", "A", 0);
    EXPECT_EQ(wrenCall(vm, runaway), WREN_RESULT_RUNTIME_ERROR);
    ASSERT_FALSE(recorder.errors.empty());
    EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Stack overflow.");
    // A call uses the slots for its receiver and result, so the class is put into slot 0 again
    // before the next one.
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, "main", "A", 0);
    ASSERT_EQ(wrenCall(vm, ok), WREN_RESULT_SUCCESS);
    EXPECT_STREQ(wrenGetSlotString(vm, 0), "ok");
  }
  // Handles belong to the host and are released while the VM still exists, ahead of the fixture's
  // destructor.
  wrenReleaseHandle(vm, runaway);
  wrenReleaseHandle(vm, ok);
}

}  // namespace
}  // namespace wrentest
