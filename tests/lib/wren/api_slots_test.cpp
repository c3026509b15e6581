// Slots, lists and maps through the C interface.
#include "api_test_support.h"

namespace wrentest {
namespace {

class SlotTest : public VmTest {};

TEST_F(SlotTest, TypesOfEverySlotKind) {
  ASSERT_EQ(run("var values = [true, 1, [], {}, null, \"s\", Object, 1..2]"), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 2);
  wrenGetVariable(vm, "main", "values", 0);
  // Follows the order of the script's list. A class and a range have no slot type of their own, so
  // both report as unknown.
  const WrenType want[] = {WREN_TYPE_BOOL, WREN_TYPE_NUM,  WREN_TYPE_LIST,   WREN_TYPE_MAP,
                           WREN_TYPE_NULL, WREN_TYPE_STRING, WREN_TYPE_UNKNOWN, WREN_TYPE_UNKNOWN};
  ASSERT_EQ(wrenGetListCount(vm, 0), 8);
  for (int i = 0; i < 8; ++i) {
    // Slot 1 is overwritten on each pass, so two slots are enough for the whole list.
    wrenGetListElement(vm, 0, i, 1);
    EXPECT_EQ(wrenGetSlotType(vm, 1), want[i]) << i;
  }
}

TEST_F(SlotTest, BytesKeepEmbeddedNul) {
  start();
  wrenEnsureSlots(vm, 1);
  // The explicit length carries the bytes past the NUL; a function taking a C string would stop
  // after the first letter.
  wrenSetSlotBytes(vm, 0, "a\0b", 3);
  int length = 0;
  const char* bytes = wrenGetSlotBytes(vm, 0, &length);
  ASSERT_EQ(length, 3);
  EXPECT_EQ(std::string(bytes, 3), std::string("a\0b", 3));
}

TEST_F(SlotTest, ListFunctionsAcceptNegativeIndexes) {
  start();
  wrenEnsureSlots(vm, 3);
  wrenSetSlotNewList(vm, 0);
  wrenSetSlotDouble(vm, 1, 1);
  // For insertion -1 means after the last element, so 1 and then 3 are appended. Inserting 0 at
  // index 0 then gives 0, 1, 3.
  wrenInsertInList(vm, 0, -1, 1);
  wrenSetSlotDouble(vm, 1, 3);
  wrenInsertInList(vm, 0, -1, 1);
  wrenSetSlotDouble(vm, 1, 0);
  wrenInsertInList(vm, 0, 0, 1);
  ASSERT_EQ(wrenGetListCount(vm, 0), 3);
  wrenGetListElement(vm, 0, -1, 2);
  EXPECT_EQ(wrenGetSlotDouble(vm, 2), 3);
  wrenSetSlotDouble(vm, 1, 7);
  // For access -1 is the last element, so -2 of three is index 1 and the list becomes 0, 7, 3.
  wrenSetListElement(vm, 0, -2, 1);
  wrenGetListElement(vm, 0, 1, 2);
  EXPECT_EQ(wrenGetSlotDouble(vm, 2), 7);
}

TEST_F(SlotTest, MapFunctionsInsertFindAndRemove) {
  start();
  wrenEnsureSlots(vm, 3);
  wrenSetSlotNewMap(vm, 0);
  wrenSetSlotString(vm, 1, "key");
  wrenSetSlotDouble(vm, 2, 5);
  wrenSetMapValue(vm, 0, 1, 2);
  EXPECT_EQ(wrenGetMapCount(vm, 0), 1);
  EXPECT_TRUE(wrenGetMapContainsKey(vm, 0, 1));
  // Clears the 5 placed there earlier, so the next check can pass only if the lookup wrote the
  // slot.
  wrenSetSlotNull(vm, 2);
  wrenGetMapValue(vm, 0, 1, 2);
  EXPECT_EQ(wrenGetSlotDouble(vm, 2), 5);
  wrenRemoveMapValue(vm, 0, 1, 2);
  EXPECT_EQ(wrenGetSlotDouble(vm, 2), 5);
  EXPECT_EQ(wrenGetMapCount(vm, 0), 0);
  // Removing a key that is absent writes null to the slot instead of leaving the old 5.
  wrenRemoveMapValue(vm, 0, 1, 2);
  EXPECT_EQ(wrenGetSlotType(vm, 2), WREN_TYPE_NULL);
}

TEST_F(SlotTest, InterpretDiscardsTheSlotArray) {
  start();
  wrenEnsureSlots(vm, 4);
  EXPECT_EQ(wrenGetSlotCount(vm), 4);
  // Any slots a host has set up are gone after a run and must be requested again with
  // wrenEnsureSlots.
  ASSERT_EQ(run("1"), WREN_RESULT_SUCCESS);
  EXPECT_EQ(wrenGetSlotCount(vm), 0);
}

TEST_F(SlotTest, HandlesKeepValuesAliveAcrossCollections) {
  // Joining at run time produces a string that is not a constant of the module. Once s is null,
  // the handle alone keeps it reachable.
  ASSERT_EQ(run("var s = \"kept \" + \"alive\""), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 1);
  wrenGetVariable(vm, "main", "s", 0);
  WrenHandle* handle = wrenGetSlotHandle(vm, 0);
  ASSERT_EQ(run("s = null\nSystem.gc()"), WREN_RESULT_SUCCESS);
  wrenCollectGarbage(vm);
  wrenEnsureSlots(vm, 1);
  wrenSetSlotHandle(vm, 0, handle);
  EXPECT_STREQ(wrenGetSlotString(vm, 0), "kept alive");
  wrenReleaseHandle(vm, handle);
}

}  // namespace
}  // namespace wrentest
