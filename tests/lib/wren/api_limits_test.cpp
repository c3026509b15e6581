// A runaway script stays inside its fiber: a stack past the limit, an allocation the host
// allocator refuses and a size past what 32 bits hold become runtime errors, and the VM goes
// on working afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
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

// A NUL-terminated text of `length` spaces that costs one 1 MiB block of memory: the block is
// mapped again and again into one stretch of address space, followed by a tail holding the
// last spaces and the NUL.
class RepeatedSpaces {
 public:
  explicit RepeatedSpaces(size_t length) {
    constexpr size_t kBlock = size_t{1} << 20;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t blocks = length / kBlock;
    size_t rest = length % kBlock;
    size_t tail = (rest / page + 1) * page;
    // The file: the block, then the tail (rest spaces, then NULs).
    std::string contents(kBlock + tail, '\0');
    std::memset(contents.data(), ' ', kBlock + rest);
    fd_ = memfd_create("spaces", 0);
    if (fd_ < 0) return;
    if (pwrite(fd_, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size())) return;
    size_ = blocks * kBlock + tail;
    void* area = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    area_ = static_cast<char*>(area);
    for (size_t i = 0; i < blocks; ++i) {
      if (!mapAt(i * kBlock, kBlock, 0)) return;
    }
    ready_ = mapAt(blocks * kBlock, tail, kBlock);
  }
  ~RepeatedSpaces() {
    if (area_ != nullptr) munmap(area_, size_);
    if (fd_ >= 0) close(fd_);
  }
  RepeatedSpaces(const RepeatedSpaces&) = delete;
  RepeatedSpaces& operator=(const RepeatedSpaces&) = delete;

  bool ready() const { return ready_; }
  const char* text() const { return area_; }

 private:
  bool mapAt(size_t at, size_t length, size_t fileOffset) {
    return mmap(area_ + at, length, PROT_READ, MAP_SHARED | MAP_FIXED, fd_,
                static_cast<off_t>(fileOffset)) != MAP_FAILED;
  }

  int fd_ = -1;
  char* area_ = nullptr;
  size_t size_ = 0;
  bool ready_ = false;
};

constexpr size_t kPast4GiB = (size_t{1} << 32) + 3;

const RepeatedSpaces* gHugeSource = nullptr;
int gHugeSourceReturned = 0;

WrenLoadModuleResult loadHuge(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (std::strcmp(name, "huge") != 0) return result;
  result.source = gHugeSource->text();
  result.onComplete = [](WrenVM*, const char*, WrenLoadModuleResult) { ++gHugeSourceReturned; };
  return result;
}

class SizeLimitTest : public VmTest {};

TEST_F(SizeLimitTest, HostStringsPastTheLimitAreRefusedBeforeCopying) {
  start();
  wrenEnsureSlots(vm, 1);
  // "abc" is all there is to read: a copy attempted would run far past it.
  for (size_t length : {size_t{1} << 31, kPast4GiB, SIZE_MAX}) {
    SCOPED_TRACE(length);
    EXPECT_THROW(wrenSetSlotBytes(vm, 0, "abc", length), std::bad_alloc);
  }
  wrenSetSlotBytes(vm, 0, "abc", 3);
  int length = 0;
  EXPECT_EQ(std::string(wrenGetSlotBytes(vm, 0, &length), 3), "abc");
  EXPECT_EQ(length, 3);
}

TEST_F(SizeLimitTest, SourcesPast2GiBAreOutOfMemory) {
  RepeatedSpaces huge(kPast4GiB);
  if (!huge.ready()) GTEST_SKIP() << "could not map a repeated block of memory";
  gHugeSource = &huge;
  gHugeSourceReturned = 0;
  config.loadModuleFn = loadHuge;
  start();
  EXPECT_EQ(wrenInterpret(vm, "main", huge.text()), WREN_RESULT_RUNTIME_ERROR);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Out of memory.");
  // An import of one fails its fiber, and the host still gets the source back.
  recorder.errors.clear();
  EXPECT_EQ(run("System.print(Fiber.new {\n  import \"huge\"\n}.try())\n"
                "System.print(\"after\")"),
            WREN_RESULT_SUCCESS);
  EXPECT_EQ(recorder.output, "Out of memory.\nafter\n");
  EXPECT_TRUE(recorder.errors.empty()) << errorsOf(recorder);
  EXPECT_EQ(gHugeSourceReturned, 1);
  gHugeSource = nullptr;
}

// Host allocator that records the largest block asked for and refuses any over its ceiling.
struct LargestBlock {
  size_t largest = 0;
  size_t ceiling = SIZE_MAX;
};
LargestBlock gLargest;

void* largestReallocate(void* memory, size_t newSize, void*) {
  if (newSize == 0) {
    std::free(memory);
    return nullptr;
  }
  if (newSize > gLargest.largest) gLargest.largest = newSize;
  if (newSize > gLargest.ceiling) return nullptr;
  return std::realloc(memory, newSize);
}

// How much memory the system could still hand out, from /proc/meminfo (0 when unknown).
size_t availableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  size_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// A map of 25,165,826 entries: its table grows to 2^26 slots (1 GiB), and the next entry
// measures three quarters of that, a product past 32 bits.
TEST(MapSizeTest, LargeMapsGrowByDoubling) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs 1.5 GiB, too much beside the sanitizer's shadow memory";
#endif
  if (availableMemory() < (size_t{4} << 30)) GTEST_SKIP() << "needs 1.5 GiB of free memory";
  gLargest = LargestBlock{};
  constexpr size_t kSlots = size_t{1} << 26;
  gLargest.ceiling = kSlots * 16;  // one table of 2^26 entries of two values
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.reallocateFn = largestReallocate;
  WrenVM* vm = wrenNewVM(&config);
  wrenEnsureSlots(vm, 2);
  wrenSetSlotNewMap(vm, 0);
  constexpr int kEntries = (1 << 25) / 4 * 3 + 2;  // two past what 2^25 slots hold
  bool refused = false;
  try {
    for (int i = 0; i < kEntries; ++i) {
      wrenSetSlotDouble(vm, 1, i);
      wrenSetMapValue(vm, 0, 1, 1);
    }
  } catch (const std::bad_alloc&) {
    refused = true;
  }
  EXPECT_FALSE(refused) << "largest block asked for: " << gLargest.largest;
  EXPECT_EQ(gLargest.largest, kSlots * 16);
  EXPECT_EQ(wrenGetMapCount(vm, 0), kEntries);
  wrenSetSlotDouble(vm, 1, kEntries - 1);
  EXPECT_TRUE(wrenGetMapContainsKey(vm, 0, 1));
  wrenFreeVM(vm);
}

// The longest String there may be: made, refused one byte longer, and read whole by the host.
TEST_F(SizeLimitTest, TheLongestStringReachesTheHostWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs 2 GiB, too much beside the sanitizer's shadow memory";
#endif
  if (availableMemory() < (size_t{6} << 30)) GTEST_SKIP() << "needs 2 GiB of free memory";
  ASSERT_EQ(run("var s = \"x\" * (2.pow(31) - 1)\n"
                "System.print(s.byteCount_)\n"
                "System.print(Fiber.new { s + \"y\" }.try())\n"
                "System.print(Fiber.new { \"y\" + s }.try())"),
            WREN_RESULT_SUCCESS)
      << errorsOf(recorder);
  EXPECT_EQ(recorder.output, "2147483647\nOut of memory.\nOut of memory.\n");
  wrenEnsureSlots(vm, 1);
  wrenGetVariable(vm, "main", "s", 0);
  int length = 0;
  const char* bytes = wrenGetSlotBytes(vm, 0, &length);
  EXPECT_EQ(length, 2147483647);
  EXPECT_EQ(bytes[length - 1], 'x');
  EXPECT_EQ(bytes[length], '\0');
}

}  // namespace
}  // namespace wrentest
