// The crash report's layout of one native frame.
#include "error.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(mox::error::format_native_frame(c.frame), c.want) << c.frame;
}
