// Module resolution and loading callbacks, and the error callback sequences.
#include <cstring>

#include "api_test_support.h"

namespace wrentest {
namespace {

// Holds the callbacks in the order they fired, so a test can compare the whole sequence at once.
struct LoaderLog {
  std::vector<std::string> events;
};

// Callbacks have no context beyond the VM, whose user data the fixture already uses.
LoaderLog gLog;

// Returning null makes the import fail, and returning the same pointer keeps the name. A different
// name has to be a heap block, because the VM takes it over and frees it; malloc fits the default
// allocator used here.
const char* resolveUpper(WrenVM*, const char* importer, const char* name) {
  gLog.events.push_back(std::string("resolve ") + importer + " " + name);
  if (std::strcmp(name, "unresolvable") == 0) return nullptr;
  if (std::strcmp(name, "alias") == 0) {
    // Seven bytes hold the six letters of target and the terminating NUL.
    char* copy = static_cast<char*>(std::malloc(7));
    std::memcpy(copy, "target", 7);
    return copy;
  }
  return name;
}

void onComplete(WrenVM*, const char* name, WrenLoadModuleResult result) {
  gLog.events.push_back(std::string("complete ") + name + " " + static_cast<const char*>(result.userData));
}

WrenLoadModuleResult load(WrenVM*, const char* name) {
  gLog.events.push_back(std::string("load ") + name);
  // A null source tells the VM that the host has no such module. The tag travels through userData
  // to onComplete, where it shows up in the log.
  WrenLoadModuleResult result{nullptr, onComplete, const_cast<char*>("tag")};
  if (std::strcmp(name, "target") == 0) result.source = "System.print(\"body\")\nvar Value = 7";
  if (std::strcmp(name, "broken") == 0) result.source = "var = 1";
  // Covers a result with neither source nor completion callback.
  if (std::strcmp(name, "missing") == 0) result.onComplete = nullptr;
  return result;
}

class ModuleTest : public VmTest {
 protected:
  ModuleTest() {
    gLog.events.clear();
    config.resolveModuleFn = resolveUpper;
    config.loadModuleFn = load;
  }
};

TEST_F(ModuleTest, ResolveLoadCompleteThenBodyAndNoReload) {
  ASSERT_EQ(run("import \"alias\" for Value\nimport \"alias\"\nSystem.print(Value)"), WREN_RESULT_SUCCESS);
  // The second import is resolved again but not loaded, because target is already in the VM. That
  // is also why the body prints only once.
  std::vector<std::string> want = {"resolve main alias", "load target", "complete target tag",
                                   "resolve main alias"};
  EXPECT_EQ(gLog.events, want);
  EXPECT_EQ(recorder.output, "body\n7\n");
  EXPECT_TRUE(wrenHasModule(vm, "target"));
  // Modules are registered under the resolved name, so the alias is unknown.
  EXPECT_FALSE(wrenHasModule(vm, "alias"));
  EXPECT_TRUE(wrenHasVariable(vm, "target", "Value"));
  // List is not declared in the source; core classes are visible as variables in every module.
  EXPECT_TRUE(wrenHasVariable(vm, "target", "List"));
  EXPECT_FALSE(wrenHasVariable(vm, "target", "Other"));
}

TEST_F(ModuleTest, FailuresReportTheirMessages) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"import \"unresolvable\"", "runtime (null) -1: Could not resolve module 'unresolvable' imported from 'main'."},
      {"import \"missing\"", "runtime (null) -1: Could not load module 'missing'."},
      {"import \"broken\"", "runtime (null) -1: Could not compile module 'broken'."},
  };
  // The message and the frame of the importing script are always the last two entries, which is
  // why they are counted from the end. A compile error, if there is one, comes before them.
  for (const Case& c : cases) {
    recorder.errors.clear();
    EXPECT_EQ(run(c.source), WREN_RESULT_RUNTIME_ERROR) << c.source;
    ASSERT_GE(recorder.errors.size(), 2u) << c.source;
    EXPECT_EQ(recorder.errors[recorder.errors.size() - 2], c.message);
    EXPECT_EQ(recorder.errors.back(), "trace main 1: (script)");
  }
  // Reads what the last iteration left behind, so the broken case has to stay last in the table.
  EXPECT_EQ(recorder.errors.front(), "compile broken 1: Error at '=': Expect variable name.");
}

TEST_F(ModuleTest, BuiltinModulesLoadWhenTheHostHasNoSource) {
  // The loader supplies no source for random, so the VM falls back on its own module. The fixed
  // seed of 5 makes the printed number repeatable.
  ASSERT_EQ(run("import \"random\" for Random\nSystem.print(Random.new(5).int())"), WREN_RESULT_SUCCESS);
  EXPECT_EQ(recorder.output, "865967245\n");
  // No completion event is expected for a module the host did not supply.
  EXPECT_EQ(gLog.events, (std::vector<std::string>{"resolve main random", "load random"}));
}

TEST_F(ModuleTest, RuntimeErrorSequenceNamesEveryFrame) {
  ASSERT_EQ(run("class A {\n  static f() {\n    g()\n  }\n  static g() { null.x }\n}\nA.f()", "game"),
            WREN_RESULT_RUNTIME_ERROR);
  // Frames run from the innermost outwards, each with the line it was executing: the failing
  // getter on 5, the call to g on 3 and the call to f on 7.
  std::vector<std::string> want = {"runtime (null) -1: Null does not implement 'x'.",
                                   "trace game 5: g()", "trace game 3: f()", "trace game 7: (script)"};
  EXPECT_EQ(recorder.errors, want);
}

}  // namespace
}  // namespace wrentest
