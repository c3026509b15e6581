// The extension: call-frame inspection, iteration over map entries, the host interrupt,
// imports by name from foreign methods, and foreign objects known by their class.
#include <cstdint>
#include <cstring>

#include "api_test_support.h"

namespace wrentest {
namespace {

// Global because a foreign method is a plain function pointer and can't capture a test's locals.
std::vector<std::string> gFrames;

// Must run as a foreign method called from Wren: the frames it lists exist only while that call is
// in progress.
void recordFrames(WrenVM* vm) {
  gFrames.clear();
  int count = wrenGetFrameCount(vm);
  for (int i = 0; i < count; ++i) {
    const char* module = wrenGetFrameModule(vm, i);
    gFrames.push_back(module == nullptr ? "(core)" : module);
  }
  // An index past the end gives null, just as a core frame does, so the loop has to stop at the
  // count and not at the first null.
  EXPECT_EQ(wrenGetFrameModule(vm, count), nullptr);
}

WrenForeignMethodFn bindProbe(WrenVM*, const char*, const char*, bool, const char* signature) {
  return std::strcmp(signature, "frames()") == 0 ? recordFrames : nullptr;
}

WrenLoadModuleResult loadHelper(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (std::strcmp(name, "helper") == 0) {
    // The source is a string literal, so no completion callback is needed to free it. Going
    // through each puts a core frame between the two helper frames.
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

// Innermost first, the frames are the block passed by main, the block inside run, the core each,
// run itself and the main script. Probe is declared before the import because helper imports it
// back from main while main is still running.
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
  // Removing a key after the inserts checks that iteration passes over the removed entry.
  ASSERT_EQ(run("var m = {\"a\": 1, \"b\": 2, 3: \"c\"}\nm.remove(\"b\")"), WREN_RESULT_SUCCESS);
  wrenEnsureSlots(vm, 3);
  wrenGetVariable(vm, "main", "m", 0);
  // Iteration starts at 0, and each call moves the cursor on while writing the key to slot 1 and
  // the value to slot 2.
  int cursor = 0;
  std::vector<std::string> seen;
  while (wrenGetMapEntry(vm, 0, &cursor, 1, 2)) {
    std::string key = wrenGetSlotType(vm, 1) == WREN_TYPE_STRING ? wrenGetSlotString(vm, 1)
                                                               : std::to_string(static_cast<int>(wrenGetSlotDouble(vm, 1)));
    std::string value = wrenGetSlotType(vm, 2) == WREN_TYPE_STRING ? wrenGetSlotString(vm, 2)
                                                                 : std::to_string(static_cast<int>(wrenGetSlotDouble(vm, 2)));
    seen.push_back(key + "=" + value);
  }
  // Map order is not defined, so the entries are sorted first; digits sort before letters, which
  // puts 3=c ahead of a=1.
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
  // The flag stays set until the host clears it, so the next run depends on this line.
  wrenSetInterrupt(vm, false);
  recorder.errors.clear();
  // The sum is 1000 * 1001 / 2 = 500500; a wrong one would abort the fiber and so fail the result
  // check.
  EXPECT_EQ(run("var m = 0\nfor (i in 1..1000) { m = m + i }\nif (m != 500500) Fiber.abort(m)",
                "other"),
            WREN_RESULT_SUCCESS)
      << (recorder.errors.empty() ? "" : recorder.errors[0]);
}

// Each way of handing control back without finishing, from a module run and from a call: both
// report success, so the pending flag (and, for a call, the missing slots) is what tells the
// host that there is no result. The saved fiber was parked by an earlier, finished run.
TEST_F(ExtensionTest, RunsThatDoNotFinishArePending) {
  struct Case {
    const char* name;
    const char* code;
  };
  const Case cases[] = {
      {"yield", "Fiber.yield()"},
      {"yield with a value", "Fiber.yield(1)"},
      {"suspend", "Fiber.suspend()"},
      {"transfer to a new fiber", "Fiber.new { 1 }.transfer()"},
      {"transfer to a saved fiber", "Saved.fiber.transfer()"},
  };
  start();
  ASSERT_EQ(run("class Saved {\n  static fiber { __f }\n  static park() {\n"
                "    __f = Fiber.new { Fiber.yield() }\n    __f.call()\n  }\n}\n"
                "class Main {\n  static finish() { 42 }\n}\n",
                "lib"),
            WREN_RESULT_SUCCESS);
  WrenHandle* park = wrenMakeCallHandle(vm, "park()");
  WrenHandle* finish = wrenMakeCallHandle(vm, "finish()");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string module = std::string("m_") + c.name;
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, "lib", "Saved", 0);
    ASSERT_EQ(wrenCall(vm, park), WREN_RESULT_SUCCESS);
    EXPECT_FALSE(wrenLastRunPending(vm, nullptr));

    const std::string source = std::string("import \"lib\" for Saved\n") + c.code + "\n";
    EXPECT_EQ(run(source.c_str(), module.c_str()), WREN_RESULT_SUCCESS);
    const char* where = "none";
    EXPECT_TRUE(wrenLastRunPending(vm, &where));
    EXPECT_STREQ(where, module.c_str());

    const std::string cls = std::string("class Waits {\n  static go() {\n    ") + c.code +
                            "\n    return 1\n  }\n}\n";
    const std::string call_module = module + "_call";
    ASSERT_EQ(run(("import \"lib\" for Saved\n" + cls).c_str(), call_module.c_str()),
              WREN_RESULT_SUCCESS);
    EXPECT_FALSE(wrenLastRunPending(vm, nullptr));
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, "lib", "Saved", 0);
    ASSERT_EQ(wrenCall(vm, park), WREN_RESULT_SUCCESS);
    WrenHandle* go = wrenMakeCallHandle(vm, "go()");
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, call_module.c_str(), "Waits", 0);
    EXPECT_EQ(wrenCall(vm, go), WREN_RESULT_SUCCESS);
    where = "none";
    EXPECT_TRUE(wrenLastRunPending(vm, &where));
    EXPECT_STREQ(where, call_module.c_str());
    EXPECT_EQ(wrenGetSlotCount(vm), 0);
    wrenReleaseHandle(vm, go);

    // The next call starts afresh and finishes.
    wrenEnsureSlots(vm, 1);
    wrenGetVariable(vm, "lib", "Main", 0);
    ASSERT_EQ(wrenCall(vm, finish), WREN_RESULT_SUCCESS);
    EXPECT_FALSE(wrenLastRunPending(vm, nullptr));
    EXPECT_EQ(wrenGetSlotDouble(vm, 0), 42);
  }
  // A failed run has unwound: nothing is pending.
  EXPECT_EQ(run("Fiber.abort(\"no\")", "failing"), WREN_RESULT_RUNTIME_ERROR);
  EXPECT_FALSE(wrenLastRunPending(vm, nullptr));
  wrenReleaseHandle(vm, park);
  wrenReleaseHandle(vm, finish);
}

// Fiber.suspend() in a fiber nested below the run's own one: the pending module is that of the
// code that suspended, not that of the outer fiber's caller, and the next run does not inherit it.
TEST_F(ExtensionTest, ANestedSuspendIsPendingInTheModuleThatSuspended) {
  start();
  ASSERT_EQ(run("class Inner {\n  static go() { Fiber.suspend() }\n}\n", "inner"), WREN_RESULT_SUCCESS);
  EXPECT_EQ(run("import \"inner\" for Inner\nFiber.new { Inner.go() }.try()\n", "outer"),
            WREN_RESULT_SUCCESS);
  const char* where = "none";
  EXPECT_TRUE(wrenLastRunPending(vm, &where));
  EXPECT_STREQ(where, "inner");
  EXPECT_EQ(run("Fiber.yield()\n", "after"), WREN_RESULT_SUCCESS);
  where = "none";
  EXPECT_TRUE(wrenLastRunPending(vm, &where));
  EXPECT_STREQ(where, "after");
}

// Imports through a foreign method: Loader.load(name) hands the name to wrenImportModule. The
// resolver refuses "bad" with a reason and "mute" without one, and lets everything else through.
std::vector<std::string> gImporters;

void loaderLoad(WrenVM* vm) { wrenImportModule(vm, 1); }

WrenForeignMethodFn bindLoader(WrenVM*, const char*, const char*, bool, const char* signature) {
  return std::strcmp(signature, "load(_)") == 0 ? loaderLoad : nullptr;
}

const char* resolveForLoader(WrenVM* vm, const char* importer, const char* name) {
  gImporters.push_back(std::string(importer) + " -> " + name);
  if (std::strcmp(name, "bad") == 0) wrenRefuseImport(vm, "not allowed");
  return std::strcmp(name, "bad") == 0 || std::strcmp(name, "mute") == 0 ? nullptr : name;
}

std::string gWideSource;  // a module body needing far more stack slots than its caller has

WrenLoadModuleResult loadForLoader(WrenVM*, const char* name) {
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (std::strcmp(name, "lib") == 0) result.source = "System.print(\"lib body\")\nvar Lib = 7";
  if (std::strcmp(name, "broken") == 0) result.source = "Fiber.abort(\"broken body\")";
  if (std::strcmp(name, "wide") == 0) result.source = gWideSource.c_str();
  return result;
}

class ImportTest : public VmTest {
 protected:
  ImportTest() {
    config.bindForeignMethodFn = bindLoader;
    config.resolveModuleFn = resolveForLoader;
    config.loadModuleFn = loadForLoader;
    gImporters.clear();
    gWideSource = "{\n";
    for (int i = 0; i < 200; ++i) gWideSource += "var v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    gWideSource += "System.print(\"wide %(v0 + v199)\")\n}\n";
  }
  std::string firstError() const { return recorder.errors.empty() ? "" : recorder.errors[0]; }
};

const char kLoaderClass[] = "class Loader {\n  foreign static load(name)\n}\n";

TEST_F(ImportTest, TheBodyRunsOnceInTheCallingFiberBeforeTheCallerGoesOn) {
  ASSERT_EQ(run((std::string(kLoaderClass) +
                 "System.print(\"before\")\n"
                 "System.print(\"result %(Loader.load(\"lib\"))\")\n"
                 "System.print(\"again %(Loader.load(\"lib\"))\")\n"
                 "import \"lib\" for Lib\n"
                 "System.print(\"Lib %(Lib)\")\n"
                 "var f = Fiber.new { Loader.load(\"broken\") }\n"
                 "System.print(\"caught %(f.try())\")\n"
                 "Fiber.new { Loader.load(\"wide\") }.call()\n")
                    .c_str()),
            WREN_RESULT_SUCCESS)
      << firstError();
  EXPECT_EQ(recorder.output,
            "before\nlib body\nresult null\nagain null\nLib 7\ncaught broken body\nwide 199\n");
}

TEST_F(ImportTest, NamesResolveAgainstTheCallingModuleAndRefusalsSayWhy) {
  ASSERT_EQ(run(kLoaderClass), WREN_RESULT_SUCCESS) << firstError();
  ASSERT_EQ(run("import \"main\" for Loader\n"
                "System.print(Fiber.new { Loader.load(\"bad\") }.try())\n"
                "System.print(Fiber.new { Loader.load(\"mute\") }.try())\n"
                "System.print(Fiber.new { Loader.load(\"lib\\0bad\") }.try())\n"
                "System.print(Fiber.new { Loader.load(3) }.try())\n"
                "System.print(Fiber.new {\n  import \"a\\0b\"\n}.try())\n",
                "caller"),
            WREN_RESULT_SUCCESS)
      << firstError();
  EXPECT_EQ(recorder.output,
            "Could not resolve module 'bad' imported from 'caller': not allowed.\n"
            "Could not resolve module 'mute' imported from 'caller'.\n"
            "Could not resolve module 'lib' imported from 'caller': it holds a zero byte.\n"
            "Module name must be a string.\n"
            "Could not resolve module 'a' imported from 'caller': it holds a zero byte.\n");
  // A name holding a zero byte never reaches the resolver: it would see a shorter name.
  EXPECT_EQ(gImporters, (std::vector<std::string>{"caller -> main", "caller -> bad", "caller -> mute"}));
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
