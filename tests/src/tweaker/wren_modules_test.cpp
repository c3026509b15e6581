// Import name resolution and module files, in process: every rule of the resolver with the
// importers a mod, the base mod and the initial script have, and the built-in module table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tweaker/wren_generated_src.h"
#include "tweaker/wrenloader.h"

namespace {

struct Case {
  const char* importer;
  const char* name;
  const char* caller;    // module that called IO.dynamic_import, for the "base/native" importer
  const char* resolved;  // null: refused
};

const Case kCases[] = {
    // Same folder and mod root.
    {"mymod/ui/menu", "./util", nullptr, "mymod/ui/util"},
    {"mymod/ui/menu", ".../lib/json", nullptr, "mymod/lib/json"},
    {"mymod/y", "./x", nullptr, "mymod/x"},
    // No "/" in the importer: nothing to be relative to.
    {"__root", "./x", nullptr, nullptr},
    {"foo", ".../x", nullptr, nullptr},
    // The built-in and shared base modules.
    {"mymod/y", "base/native", nullptr, "base/native"},
    {"mymod/y", "base/native/DB_001", nullptr, "base/native/DB_001"},
    {"mymod/y", "base/api/mods", nullptr, "base/api/mods"},
    {"mymod/y", "base/private/xml_loader", nullptr, nullptr},
    {"base/base", "base/private/xml_loader", nullptr, "base/private/xml_loader"},
    {"mymod/y", "base/nativeX", nullptr, nullptr},
    // The optional modules, from anywhere.
    {"mymod/y", "meta", nullptr, "meta"},
    {"mymod/y", "random", nullptr, "random"},
    {"base/native", "meta", nullptr, "meta"},
    // Other mods only through the force-load prefix.
    {"mymod/y", "othermod/x", nullptr, nullptr},
    {"mymod/y", "__raw_force_load/othermod/x", nullptr, "othermod/x"},
    {"__root", "othermod/x", nullptr, "othermod/x"},
    {"__root", "anything at all", nullptr, "anything at all"},
    // Imports made by IO.dynamic_import resolve against its caller.
    {"base/native", "./x", "mymod/ui/menu", "mymod/ui/x"},
    {"base/native", "othermod/x", "mymod/ui/menu", nullptr},
    {"base/native", "othermod/x", "__root", "othermod/x"},
    {"base/native", "random", "mymod/y", "random"},
    {"base/native", "./x", nullptr, nullptr},  // no caller frame: refused
};

TEST(WrenModulesTest, ImportResolution) {
  for (const Case& c : kCases) {
    const char* got = vldhook::wren::resolve_module(c.importer, c.name, c.caller);
    const std::string where = std::string(c.importer) + " imports " + c.name;
    if (!c.resolved) {
      EXPECT_EQ(got, nullptr) << where << " gave " << got;
      continue;
    }
    ASSERT_NE(got, nullptr) << where;
    EXPECT_STREQ(got, c.resolved) << where;
    // The VM frees every text that is not the name it passed in.
    if (got != c.name) std::free(const_cast<char*>(got));
  }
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
