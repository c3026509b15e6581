// Import name resolution and module files, in process: every rule of the resolver with the
// importers a mod, the base mod and the initial script have, and the built-in module table.
#include <gtest/gtest.h>

#include <string>

#include "tweaker/wren_generated_src.h"
#include "tweaker/wren_module_names.h"
#include "tweaker/wrenloader.h"

namespace {

struct Case {
  const char* importer;
  const char* name;
  const char* resolved;  // the module name, or the refusal
};

const char kClimbsOutOfBase[] = "its '..' segments climb out of the mod folder 'base'";
const char kClimbsOutOfMymod[] = "its '..' segments climb out of the mod folder 'mymod'";
const char kRelativeAtTop[] = "a relative name needs an importing module inside a mod";
const char kOtherMod[] = "another mod's module is imported as '__raw_force_load/othermod/x'";
const char kBasePrivate[] = "only the base mod imports its private modules";

const Case kCases[] = {
    // Same folder and mod root.
    {"mymod/ui/menu", "./util", "mymod/ui/util"},
    {"mymod/ui/menu", ".../lib/json", "mymod/lib/json"},
    {"mymod/y", "./x", "mymod/x"},
    // No "/" in the importer: nothing to be relative to.
    {"__root", "./x", kRelativeAtTop},
    {"foo", ".../x", kRelativeAtTop},
    // The built-in and shared base modules.
    {"mymod/y", "base/native", "base/native"},
    {"mymod/y", "base/native/DB_001", "base/native/DB_001"},
    {"mymod/y", "base/api/mods", "base/api/mods"},
    {"mymod/y", "base/private/xml_loader", kBasePrivate},
    {"base/base", "base/private/xml_loader", "base/private/xml_loader"},
    {"__root", "base/base", "base/base"},
    {"mymod/y", "base/nativeX", kBasePrivate},
    // The optional modules, from anywhere.
    {"mymod/y", "meta", "meta"},
    {"mymod/y", "random", "random"},
    {"base/native", "meta", "meta"},
    // Other mods only through the force-load prefix.
    {"mymod/y", "othermod/x", kOtherMod},
    {"mymod/y", "__raw_force_load/othermod/x", "othermod/x"},
    {"__root", "othermod/x", "othermod/x"},
    {"__root", "anything at all", "anything at all"},
    {"__root", "we\"ird/main", "we\"ird/main"},
    // One module, one name: "." and ".." are resolved before the name is used.
    {"mymod/y", "./a/./b", "mymod/a/b"},
    {"mymod/y", "./a/x/../b", "mymod/a/b"},
    {"mymod/ui/menu", "./../lib/json", "mymod/lib/json"},
    {"mymod/y", "__raw_force_load/othermod/./lib/../x", "othermod/x"},
    {"__root", "othermod/a/../x", "othermod/x"},
    {"mymod/y", "base/api/./mods", "base/api/mods"},
    // ...and checked as resolved: a shared name that leads elsewhere is what it leads to.
    {"mymod/y", "base/api/../private/xml_loader", kBasePrivate},
    {"mymod/y", "base/api/../../othermod/x", kClimbsOutOfBase},
    // Climbing out of the mod folder, whatever the spelling.
    {"mymod/y", "base/api/../../../m/wren/evil", kClimbsOutOfBase},
    {"mymod/y", "./../../../outside/x", kClimbsOutOfMymod},
    {"mymod/ui/menu", ".../../othermod/x", kClimbsOutOfMymod},
    {"mymod/y", "__raw_force_load/othermod/../../x", "its '..' segments climb out of the mod folder 'othermod'"},
    {"__root", "../x", "it names no mod folder"},
    {"__root", "./x", kRelativeAtTop},
    {"mymod/y", "__raw_force_load/../x", "it names no mod folder"},
    {"mymod/y", "./a/..", "it names the mod folder, not a module in it"},
    // Other ways out of mods/<mod>/<scripts root>/.
    {"__root", "/etc/passwd", "it has an empty segment"},
    {"mymod/y", "./a//b", "it has an empty segment"},
    {"mymod/y", "./a/", "it has an empty segment"},
    {"mymod/y", "__raw_force_load//x", "it has an empty segment"},
};

TEST(WrenModulesTest, ImportResolution) {
  for (const Case& c : kCases) {
    const vldhook::wren::Resolution got = vldhook::wren::resolve_module(c.importer, c.name);
    const std::string where = std::string(c.importer) + " imports " + c.name;
    if (got.refusal.empty()) {
      EXPECT_EQ(got.name, c.resolved) << where;
    } else {
      EXPECT_EQ(got.refusal, c.resolved) << where;
      EXPECT_EQ(got.name, "") << where;
    }
  }
  const std::string zero("mymod/a\0b", 9);
  EXPECT_EQ(vldhook::wren::resolve_module("__root", zero).refusal, "it holds a zero byte");
}

TEST(WrenModulesTest, ScriptsRootsStayInsideTheModFolder) {
  const struct {
    const char* root;
    const char* refusal;  // empty: accepted
  } kRoots[] = {
      {"wren", ""},
      {"src/wren", ""},
      {".", ""},
      {"./scripts", ""},
      {"a..b", ""},
      {"", "it is not a folder inside the mod folder"},
      {"/abs", "it is not a folder inside the mod folder"},
      {"..", "it climbs out of the mod folder"},
      {"wren/../../other", "it climbs out of the mod folder"},
      {"wren//x", "it has an empty segment"},
      {"wren/", "it has an empty segment"},
  };
  for (const auto& c : kRoots)
    EXPECT_EQ(vldhook::wren::scripts_root_refusal(c.root), c.refusal) << c.root;
  EXPECT_EQ(vldhook::wren::scripts_root_refusal(std::string("wr\0en", 5)), "it holds a zero byte");
}

TEST(WrenModulesTest, ModuleFilesUnderTheDefaultScriptsRoot) {
  auto lock = vldhook::wren::lock_wren_vm();
  EXPECT_EQ(vldhook::wren::module_file("base/base"), "mods/base/wren/base.wren");
  EXPECT_EQ(vldhook::wren::module_file("mymod/a/b"), "mods/mymod/wren/a/b.wren");
  EXPECT_EQ(vldhook::wren::module_file("foo"), "mods/foo/wren/foo.wren");
}

TEST(WrenModulesTest, BuiltinTextsByExactName) {
  const char* const kNames[] = {"base/native",
                                "base/native/DB_001",
                                "base/native/internal_001",
                                "base/native/LuaInterface_001",
                                "base/native/Environment_001",
                                "base/native/Utils_001"};
  for (const char* name : kNames) {
    const char* source = nullptr;
    lookup_builtin_wren_src(name, &source);
    ASSERT_NE(source, nullptr) << name;
    EXPECT_NE(std::string(source).find("class "), std::string::npos) << name;
  }
  for (const char* name : {"base/Native", "base/native/", "base/native/DB", "meta", "base/base"}) {
    const char* source = "not cleared";
    lookup_builtin_wren_src(name, &source);
    EXPECT_EQ(source, nullptr) << name;
  }
  const char* native = nullptr;
  lookup_builtin_wren_src("base/native", &native);
  EXPECT_NE(std::string(native).find("\n// meta:module=base/native\n"), std::string::npos);
}

}  // namespace
