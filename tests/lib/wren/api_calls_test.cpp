// Calling Wren from C: call handles, receivers, results, failures and suspension.
#include "api_test_support.h"

namespace wrentest {
namespace {

class CallTest : public VmTest {};

TEST_F(CallTest, VersionAndDefaults) {
  EXPECT_EQ(wrenGetVersionNumber(), 4000);
  // Left uninitialised on purpose: the values checked below come from wrenInitConfiguration, not
  // from this declaration. The sizes are in bytes, 10 * 1024 * 1024 and 1024 * 1024.
  WrenConfiguration defaults;
  wrenInitConfiguration(&defaults);
  EXPECT_EQ(defaults.initialHeapSize, 10485760u);
  EXPECT_EQ(defaults.minHeapSize, 1048576u);
  EXPECT_EQ(defaults.heapGrowthPercent, 50);
  EXPECT_EQ(defaults.writeFn, nullptr);
}

// For a static method the receiver is the class object itself, so Game goes into slot 0 and the
// argument into slot 1. The result replaces the receiver in slot 0.
TEST_F(CallTest, StaticMethodWithArgumentsReturnsInSlotZero) {
  ASSERT_EQ(run("class Game {\n static update(dt) { dt * 2 }\n static name { \"g\" }\n}"), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 1);
  wrenGetVariable(vm, "main", "Game", 0);
  // The handle keeps the class at hand across calls, since each result overwrites slot 0.
  WrenHandle* game = wrenGetSlotHandle(vm, 0);
  WrenHandle* update = wrenMakeCallHandle(vm, "update(_)");
  WrenHandle* name = wrenMakeCallHandle(vm, "name");
  for (int i = 1; i <= 3; ++i) {
    // Needed on each pass, because the call before it left only one slot and the argument goes
    // into slot 1.
    wrenEnsureSlots(vm, 2);
    wrenSetSlotHandle(vm, 0, game);
    wrenSetSlotDouble(vm, 1, i);
    ASSERT_EQ(wrenCall(vm, update), WREN_RESULT_SUCCESS);
    EXPECT_EQ(wrenGetSlotCount(vm), 1);
    EXPECT_EQ(wrenGetSlotDouble(vm, 0), i * 2);
  }
  // No wrenEnsureSlots here: the single slot left by the last update call is enough for a getter,
  // which takes no arguments.
  wrenSetSlotHandle(vm, 0, game);
  ASSERT_EQ(wrenCall(vm, name), WREN_RESULT_SUCCESS);
  EXPECT_STREQ(wrenGetSlotString(vm, 0), "g");
  wrenReleaseHandle(vm, game);
  wrenReleaseHandle(vm, update);
  wrenReleaseHandle(vm, name);
}

// The signature alone tells a call how many slots after the receiver are arguments: one for [_]
// and +(_), two for [_]=(_).
TEST_F(CallTest, OperatorAndSubscriptSignaturesCountTheirArguments) {
  ASSERT_EQ(run("var list = [10, 20, 30]"), WREN_RESULT_SUCCESS);
  WrenHandle* subscript = wrenMakeCallHandle(vm, "[_]");
  WrenHandle* setter = wrenMakeCallHandle(vm, "[_]=(_)");
  WrenHandle* plus = wrenMakeCallHandle(vm, "+(_)");
  wrenEnsureSlots(vm, 3);
  wrenGetVariable(vm, "main", "list", 0);
  wrenSetSlotDouble(vm, 1, 1);
  // The index is in slot 1 and the new value in slot 2, so this runs list[1] = 99 and the list
  // becomes [10, 99, 30].
  wrenSetSlotDouble(vm, 2, 99);
  ASSERT_EQ(wrenCall(vm, setter), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 2);
  wrenGetVariable(vm, "main", "list", 0);
  wrenSetSlotDouble(vm, 1, 1);
  ASSERT_EQ(wrenCall(vm, subscript), WREN_RESULT_SUCCESS);
  EXPECT_EQ(wrenGetSlotDouble(vm, 0), 99);
  wrenEnsureSlots(vm, 2);
  // The receiver may be a plain number: slot 0 holds 40, slot 1 holds 2, and the call computes 40
  // + 2.
  wrenSetSlotDouble(vm, 0, 40);
  wrenSetSlotDouble(vm, 1, 2);
  ASSERT_EQ(wrenCall(vm, plus), WREN_RESULT_SUCCESS);
  EXPECT_EQ(wrenGetSlotDouble(vm, 0), 42);
  wrenReleaseHandle(vm, subscript);
  wrenReleaseHandle(vm, setter);
  wrenReleaseHandle(vm, plus);
}

TEST_F(CallTest, MissingMethodFailsWithoutTraceAndRemovesSlots) {
  start();
  // Making the handle succeeds although Num has no such method; the lookup fails only when the
  // call is made.
  WrenHandle* nope = wrenMakeCallHandle(vm, "nope()");
  wrenEnsureSlots(vm, 1);
  wrenSetSlotDouble(vm, 0, 1);
  EXPECT_EQ(wrenCall(vm, nope), WREN_RESULT_RUNTIME_ERROR);
  // A failed call leaves no slot to read a result from, so a host must ensure slots again before
  // its next call.
  EXPECT_EQ(wrenGetSlotCount(vm), 0);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Num does not implement 'nope()'.");
  wrenReleaseHandle(vm, nope);
}

// wait() keeps its own fiber in __fiber and suspends, which returns control to C. resume(_) then
// transfers to that fiber, and its argument becomes the value of Fiber.suspend().
TEST_F(CallTest, SuspendedFiberCanBeResumedByALaterCall) {
  ASSERT_EQ(run("class Host {\n"
                "  static wait() {\n"
                "    __fiber = Fiber.current\n"
                "    var got = Fiber.suspend()\n"
                "    System.print(\"resumed with %(got)\")\n"
                "  }\n"
                "  static resume(v) { __fiber.transfer(v) }\n"
                "}"),
            WREN_RESULT_SUCCESS);
  WrenHandle* wait = wrenMakeCallHandle(vm, "wait()");
  WrenHandle* resume = wrenMakeCallHandle(vm, "resume(_)");
  wrenEnsureSlots(vm, 1);
  wrenGetVariable(vm, "main", "Host", 0);
  EXPECT_EQ(wrenCall(vm, wait), WREN_RESULT_SUCCESS);
  // No slots, unlike the one slot of a finished call: this is how a host can tell that success
  // meant suspension here.
  EXPECT_EQ(wrenGetSlotCount(vm), 0);
  EXPECT_EQ(recorder.output, "");
  wrenEnsureSlots(vm, 2);
  wrenGetVariable(vm, "main", "Host", 0);
  wrenSetSlotString(vm, 1, "x");
  EXPECT_EQ(wrenCall(vm, resume), WREN_RESULT_SUCCESS);
  EXPECT_EQ(recorder.output, "resumed with x\n");
  wrenReleaseHandle(vm, wait);
  wrenReleaseHandle(vm, resume);
}

TEST_F(CallTest, InterpretSharesModuleVariablesAcrossCalls) {
  ASSERT_EQ(run("var total = 1"), WREN_RESULT_SUCCESS);
  ASSERT_EQ(run("total = total + 41\nSystem.print(total)"), WREN_RESULT_SUCCESS);
  EXPECT_EQ(recorder.output, "42\n");
  // Both runs above share one module, so a second var for the same name is refused at compile
  // time. The error names '2' because it is raised after the initialiser has been read.
  EXPECT_EQ(run("var total = 2"), WREN_RESULT_COMPILE_ERROR);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0], "compile main 1: Error at '2': Module variable is already defined.");
}

}  // namespace
}  // namespace wrentest
