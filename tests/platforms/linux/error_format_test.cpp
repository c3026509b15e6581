// The crash report's layout of one native frame.
#include "error.h"

#include <gtest/gtest.h>

#include <string>

TEST(NativeFrameTest, FramesAreCutDemangledAndAligned) {
  struct Case {
    const char* frame;
    const char* want;
  } cases[] = {
      {"/usr/lib/libfoo.so(_ZN3dsl4Node5clearEv+0x1a) [0x7f00deadbeef]",
       " 0x7f00deadbeef libfoo.so : dsl::Node::clear()+0x1a\n"},
      {"./vorlund_release(main+0x10) [0x401000]", "       0x401000 vorlund_release : main+0x10\n"},
      {"/lib/libmox.so(+0x1234) [0x7f0000001234]", " 0x7f0000001234 libmox.so : +0x1234\n"},
      {"/a/b/libx.so(not_mangled_ZZ+0x5) [0x10]", "           0x10 libx.so : not_mangled_ZZ+0x5\n"},
      {"[0x401234]", "                [0x401234]\n"},
      {"/opt/odd name", "                odd name\n"},
      // A game frame that the symbol table does not name keeps the bare address.
      {"/games/vorlund/vorlund_release() [0x41312d]", "                vorlund_release() [0x41312d]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mox::error::format_native_frame(c.frame), c.want) << c.frame;
}

TEST(NativeFrameTest, GameFramesTakeTheirNameFromTheSymbolTable) {
  const std::string tooLong = "_Z" + std::to_string(1100) + std::string(1100, 'x') + "v";
  struct Case {
    const char* frame;
    uintptr_t address;
    mox::error::HostFunction host;
    std::string want;
  } cases[] = {
      {"/games/vorlund/vorlund_release() [0x41312d]", 0x41312d,
       {"_ZN6engine12_GLOBAL__N_118write_through_nullEv", 0x413120},
       "       0x41312d vorlund_release : engine::(anonymous namespace)::write_through_null()+0xd\n"},
      // The table names an exported function too, and its offset is counted from its start.
      {"./vorlund_release(lua_pcall+0x60) [0x42d670]", 0x42d670, {"lua_pcall", 0x42d610},
       "       0x42d670 vorlund_release : lua_pcall+0x60\n"},
      // Names too long to demangle on the signal handler's stack stay mangled.
      {"vorlund_release() [0x500010]", 0x500010, {tooLong.c_str(), 0x500000},
       "       0x500010 vorlund_release : " + tooLong + "+0x10\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mox::error::format_native_frame(c.frame, reinterpret_cast<const void*>(c.address), c.host),
              c.want)
        << c.frame;
  }
}
