// The extension: call-frame inspection, iteration over map entries, and the host interrupt.
#include <cstdint>
#include <cstring>

#include "api_test_support.h"

namespace wrentest {
namespace {

std::vector<std::string> gFrames;

void recordFrames(WrenVM* vm) {
  gFrames.clear();
  int count = wrenGetFrameCount(vm);
  for (int i = 0; i < count; ++i) {
    const char* module = wrenGetFrameModule(vm, i);
    gFrames.push_back(module == nullptr ? "(core)" : module);
  }
  EXPECT_EQ(wrenGetFrameModule(vm, count), nullptr);
}

WrenForeignMethodFn bindProbe(WrenVM*, const char*, const char*, bool, const char* signature) {
  return std::strcmp(signature, "frames()") == 0 ? recordFrames : nullptr;
}

WrenLoadModuleResult loadHelper(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (std::strcmp(name, "helper") == 0) {
    result.source = "import \"main\" for Probe\nclass Helper {\n  static run(f) { [1].each {|x| f.call() } }\n}";
  }
  return result;
}

class ExtensionTest : public VmTest {
 protected:
  ExtensionTest() {
    config.bindForeignMethodFn = bindProbe;
    config.loadModuleFn = loadHelper;
  }
};

TEST_F(ExtensionTest, FramesNameTheirModulesInnermostFirst) {
  ASSERT_EQ(run("class Probe {\n  foreign static frames()\n}\n"
                "import \"helper\" for Helper\n"
                "Helper.run { Probe.frames() }"),
            WREN_RESULT_SUCCESS)
      << (recorder.errors.empty() ? "" : recorder.errors[0]);
  std::vector<std::string> want = {"main", "helper", "(core)", "helper", "main"};
  EXPECT_EQ(gFrames, want);
  EXPECT_EQ(wrenGetFrameCount(vm), 0);
}

TEST_F(ExtensionTest, MapEntriesAreVisitedOnceEach) {
  ASSERT_EQ(run("var m = {\"a\": 1, \"b\": 2, 3: \"c\"}\nm.remove(\"b\")"), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 3);
  wrenGetVariable(vm, "main", "m", 0);
  int cursor = 0;
  std::vector<std::string> seen;
  while (wrenGetMapEntry(vm, 0, &cursor, 1, 2)) {
    std::string key = wrenGetSlotType(vm, 1) == WREN_TYPE_STRING ? wrenGetSlotString(vm, 1)
                                                               : std::to_string(static_cast<int>(wrenGetSlotDouble(vm, 1)));
    std::string value = wrenGetSlotType(vm, 2) == WREN_TYPE_STRING ? wrenGetSlotString(vm, 2)
                                                                 : std::to_string(static_cast<int>(wrenGetSlotDouble(vm, 2)));
    seen.push_back(key + "=" + value);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"3=c", "a=1"}));
  EXPECT_FALSE(wrenGetMapEntry(vm, 0, &cursor, 1, 2));
}

// Set before the code runs, as a watchdog would set it while the code runs: even code that
// catches every error cannot keep going, and the VM works again once the host clears it.
TEST_F(ExtensionTest, AnInterruptUnwindsEvenCodeThatCatchesErrors) {
  start();
  wrenSetInterrupt(vm, true);
  EXPECT_EQ(run("var n = 0\nwhile (true) {\n  Fiber.new {\n    while (true) { n = n + 1 }\n  }.try()\n}"),
            WREN_RESULT_RUNTIME_ERROR);
  ASSERT_FALSE(recorder.errors.empty());
  EXPECT_EQ(recorder.errors[0], "runtime (null) -1: Interrupted by the host.")
      << recorder.errors[0];
  wrenSetInterrupt(vm, false);
  recorder.errors.clear();
  EXPECT_EQ(run("var m = 0\nfor (i in 1..1000) { m = m + i }\nif (m != 500500) Fiber.abort(m)",
                "other"),
            WREN_RESULT_SUCCESS)
      << (recorder.errors.empty() ? "" : recorder.errors[0]);
}

// A foreign object is known by the allocator its class was bound with, whatever its bytes say:
// another class's object, a class of the same name left unbound, and every other kind of value
// give null.
void allocateTagged(WrenVM* vm) {
  auto* word = static_cast<uint64_t*>(wrenSetSlotNewForeign(vm, 0, 0, sizeof(uint64_t)));
  *word = wrenGetSlotCount(vm) > 1 ? static_cast<uint64_t>(wrenGetSlotDouble(vm, 1)) : 0;
}
void allocateOther(WrenVM* vm) { allocateTagged(vm); }

WrenForeignClassMethods bindTagged(WrenVM*, const char* module, const char* className) {
  if (std::strcmp(module, "main") != 0) return {nullptr, nullptr};
  if (std::strcmp(className, "Tagged") == 0) return {allocateTagged, nullptr};
  if (std::strcmp(className, "Other") == 0) return {allocateOther, nullptr};
  return {nullptr, nullptr};
}

WrenLoadModuleResult loadImpostor(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (std::strcmp(name, "impostor") == 0) result.source = "foreign class Tagged {}\nvar Made = Tagged";
  return result;
}

TEST(ForeignClassIdentityTest, AnObjectIsKnownByTheAllocatorOfItsClass) {
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.bindForeignClassFn = bindTagged;
  config.loadModuleFn = loadImpostor;
  WrenVM* vm = wrenNewVM(&config);
  ASSERT_EQ(wrenInterpret(vm, "main",
                          "foreign class Tagged {\n  construct new(word) {}\n}\n"
                          "foreign class Other {\n  construct new(word) {}\n}\n"
                          "class Plain {\n  construct new() {}\n}\n"
                          "import \"impostor\" for Made\n"
                          "var values = [Tagged.new(7), Other.new(7), Made, null, 7, \"text\", [1], Plain.new(), Tagged]\n"),
            WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 2);
  wrenGetVariable(vm, "main", "values", 0);
  wrenGetListElement(vm, 0, 0, 1);
  auto* tagged = static_cast<uint64_t*>(wrenGetSlotForeignOf(vm, 1, allocateTagged));
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(*tagged, 7u);
  EXPECT_EQ(tagged, wrenGetSlotForeign(vm, 1));
  EXPECT_EQ(wrenGetSlotForeignOf(vm, 1, allocateOther), nullptr);
  EXPECT_EQ(wrenGetSlotForeignOf(vm, 1, nullptr), nullptr);
  wrenGetListElement(vm, 0, 1, 1);
  EXPECT_EQ(wrenGetSlotForeignOf(vm, 1, allocateTagged), nullptr) << "another class, same bytes";
  EXPECT_NE(wrenGetSlotForeignOf(vm, 1, allocateOther), nullptr);
  for (int i = 2; i < wrenGetListCount(vm, 0); ++i) {
    wrenGetListElement(vm, 0, i, 1);
    EXPECT_EQ(wrenGetSlotForeignOf(vm, 1, allocateTagged), nullptr) << "value " << i;
  }
  wrenFreeVM(vm);
}

}  // namespace
}  // namespace wrentest
