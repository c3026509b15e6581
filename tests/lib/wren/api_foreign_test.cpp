// Foreign classes and methods: binding, allocation, finalizers and aborting fibers.
#include <cstring>
#include <stdexcept>

#include "api_test_support.h"

namespace wrentest {
namespace {

// Counts finalizer calls in a global, as a finalizer receives only the object's data and no VM or
// user pointer.
int gFinalized = 0;
std::vector<std::string> gBound;

struct Counter {
  double value;
};

// On entry slot 0 holds the class, which the new object replaces; the constructor's argument stays
// readable in slot 1. The Wren constructor body is empty, so value gets its start here, or 0 when
// no argument was passed.
void counterAllocate(WrenVM* vm) {
  auto* counter = static_cast<Counter*>(wrenSetSlotNewForeign(vm, 0, 0, sizeof(Counter)));
  counter->value = wrenGetSlotCount(vm) > 1 ? wrenGetSlotDouble(vm, 1) : 0;
}

void counterFinalize(void* data) {
  EXPECT_GE(static_cast<Counter*>(data)->value, 0);
  ++gFinalized;
}

// The receiver is read from slot 0 before the new total overwrites that slot as the result.
void counterAdd(WrenVM* vm) {
  auto* counter = static_cast<Counter*>(wrenGetSlotForeign(vm, 0));
  counter->value += wrenGetSlotDouble(vm, 1);
  wrenSetSlotDouble(vm, 0, counter->value);
}

void counterFail(WrenVM* vm) {
  wrenSetSlotString(vm, 1, "counter failed");
  wrenAbortFiber(vm, 1);
}

void counterMake(WrenVM* vm) { wrenSetSlotString(vm, 0, "static"); }

void counterThrow(WrenVM*) { throw std::runtime_error("thrown by the host"); }

// A list can't be a map key, so wrenSetMapValue aborts the fiber instead of inserting. The slots
// are grown first because a call without arguments brings only its receiver.
void badKey(WrenVM* vm) {
  wrenEnsureSlots(vm, 3);
  wrenSetSlotNewMap(vm, 1);
  wrenSetSlotNewList(vm, 2);
  wrenSetMapValue(vm, 1, 2, 2);
}

// The name is recorded before the choice, so refused classes show up in gBound too.
WrenForeignClassMethods bindClass(WrenVM*, const char* module, const char* className) {
  gBound.push_back(std::string("class ") + module + " " + className);
  if (std::strcmp(className, "Counter") == 0) return {counterAllocate, counterFinalize};
  return {nullptr, nullptr};
}

WrenForeignMethodFn bindMethod(WrenVM*, const char* module, const char* className, bool isStatic,
                               const char* signature) {
  gBound.push_back(std::string("method ") + module + " " + className + (isStatic ? " static " : " ") + signature);
  if (std::strcmp(signature, "add(_)") == 0) return counterAdd;
  if (std::strcmp(signature, "fail()") == 0) return counterFail;
  if (std::strcmp(signature, "make") == 0) return counterMake;
  if (std::strcmp(signature, "badKey()") == 0) return badKey;
  if (std::strcmp(signature, "throws()") == 0) return counterThrow;
  return nullptr;
}

class ForeignTest : public VmTest {
 protected:
  ForeignTest() {
    // The globals outlive a single test, so each fixture starts them afresh.
    gFinalized = 0;
    gBound.clear();
    config.bindForeignClassFn = bindClass;
    config.bindForeignMethodFn = bindMethod;
  }
};

const char* kCounter =
    "foreign class Counter {\n"
    "  construct new(start) {}\n"
    "  foreign add(n)\n"
    "  foreign fail()\n"
    "  foreign static make\n"
    "  foreign static badKey()\n"
    "  foreign throws()\n"
    "}\n";

// The host's wrapper: counts the calls and turns an exception into a failure of the fiber.
int gWrapped = 0;
void wrapForeign(WrenVM* vm, WrenForeignMethodFn method) {
  ++gWrapped;
  try {
    method(vm);
  } catch (const std::exception& e) {
    wrenSetSlotString(vm, 0, e.what());
    wrenAbortFiber(vm, 0);
  }
}

TEST_F(ForeignTest, BindsInSourceOrderAndRunsMethods) {
  std::string source = std::string(kCounter) + "var c = Counter.new(10)\nc.add(5)\nSystem.print(c.add(1))\nSystem.print(Counter.make)";
  ASSERT_EQ(run(source.c_str()), WREN_RESULT_SUCCESS) << (recorder.errors.empty() ? "" : recorder.errors[0]);
  EXPECT_EQ(recorder.output, "16\nstatic\n");
  std::vector<std::string> want = {"class main Counter", "method main Counter add(_)",
                                   "method main Counter fail()", "method main Counter static make",
                                   "method main Counter static badKey()",
                                   "method main Counter throws()"};
  EXPECT_EQ(gBound, want);
}

TEST_F(ForeignTest, AHostWrapperRunsEveryForeignMethodAndAllocator) {
  gWrapped = 0;
  config.callForeignFn = wrapForeign;
  std::string source = std::string(kCounter) +
                       "var c = Counter.new(1)\n"
                       "System.print(c.add(2))\n"
                       "System.print(Fiber.new { c.throws() }.try())\n"
                       "System.print(c.add(3))";
  ASSERT_EQ(run(source.c_str()), WREN_RESULT_SUCCESS) << (recorder.errors.empty() ? "" : recorder.errors[0]);
  EXPECT_EQ(recorder.output, "3\nthrown by the host\n6\n");
  EXPECT_EQ(gWrapped, 4);  // the allocator, two adds and the throwing method
}

// The module variable keeps the first counter reachable, so System.gc() finalizes only the second.
// Freeing the VM finalizes the one that is left.
TEST_F(ForeignTest, FinalizerRunsWhenUnreachableAndAtShutdown) {
  std::string source = std::string(kCounter) + "var kept = Counter.new(1)\nCounter.new(2)\nSystem.gc()";
  ASSERT_EQ(run(source.c_str()), WREN_RESULT_SUCCESS);
  EXPECT_EQ(gFinalized, 1);
  wrenFreeVM(vm);
  // Cleared so that the fixture no longer holds a pointer to the freed VM.
  vm = nullptr;
  EXPECT_EQ(gFinalized, 2);
}

TEST_F(ForeignTest, AbortFiberIsCatchableAndOtherwiseReported) {
  std::string source = std::string(kCounter) +
                       "var c = Counter.new(0)\n"
                       "System.print(Fiber.new { c.fail() }.try())\n"
                       "System.print(Fiber.new { Counter.badKey() }.try())\n"
                       "c.fail()";
  EXPECT_EQ(run(source.c_str()), WREN_RESULT_RUNTIME_ERROR);
  EXPECT_EQ(recorder.output, "counter failed\nKey must be a value type.\n");
  std::vector<std::string> want = {"runtime (null) -1: counter failed", "trace main 12: (script)"};
  EXPECT_EQ(recorder.errors, want);
}

TEST_F(ForeignTest, MissingForeignMethodNamesTheMetaclassForStatics) {
  EXPECT_EQ(run("class Plain {\n  foreign static missing(a)\n}"), WREN_RESULT_RUNTIME_ERROR);
  ASSERT_FALSE(recorder.errors.empty());
  EXPECT_EQ(recorder.errors[0],
            "runtime (null) -1: Could not find foreign method 'missing(_)' for class Plain metaclass in module 'main'.");
}

size_t gAllocations = 0;
size_t gLargest = 0;

// Serves as malloc, realloc and free in one: null memory allocates and size 0 frees. The counter
// goes up on each call that carries user data, frees included.
void* countingRealloc(void* memory, size_t size, void* userData) {
  if (userData != nullptr) ++gAllocations;
  if (size > gLargest) gLargest = size;
  if (size == 0) {
    std::free(memory);
    return nullptr;
  }
  return std::realloc(memory, size);
}

TEST_F(ForeignTest, EveryBufferGoesThroughTheHostAllocatorWithUserData) {
  gAllocations = 0;
  gLargest = 0;
  config.reallocateFn = countingRealloc;
  ASSERT_EQ(run("var list = []\nfor (i in 1..100000) list.add(i)"), WREN_RESULT_SUCCESS);
  EXPECT_GT(gAllocations, 100u);
  // A list keeps its elements in one buffer, so 100000 elements of at least 8 bytes need a single
  // request of 800000 bytes or more.
  EXPECT_GE(gLargest, 100000u * sizeof(double));
  EXPECT_EQ(wrenGetUserData(vm), &recorder);
}

}  // namespace
}  // namespace wrentest
