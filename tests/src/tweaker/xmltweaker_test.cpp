// The tweaker's buffers, in process: which pointer the engine gets, which ones are taken back,
// and that none is left over after many loader threads parsed at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "game_folder.h"
#include "platform/platform.h"
#include "tweaker/wrenloader.h"
#include "tweaker/xmltweaker.h"

namespace tw = vldhook::tweaker;

namespace {

uint64_t asset_name = 0;
uint64_t asset_ext = 2;
uint64_t next_asset = 1000;  // every test starts on assets no earlier test parsed

// A game folder as the working directory, with the loader's loading record pointed at the two
// words above.
class TweakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_.write("mods/base/wren/base.wren",
                "import \"base/native/internal_001\" for Internal\n"
                "class BaseTweaker {\n"
                "  static tweak(n, e, t) {\n"
                "    if (t == \"<off/>\") Internal.tweaker_enabled = false\n"
                "    return t.startsWith(\"<keep\") ? t : t + \"<!-- tweaked -->\"\n"
                "  }\n"
                "}\n");
    ASSERT_EQ(chdir(game_.path().c_str()), 0);
    asset_name = next_asset += 1000;
    mox::platform::last_loaded_name = &asset_name;
    mox::platform::last_loaded_ext = &asset_ext;
  }

  moxtest::GameFolder game_;
};

TEST_F(TweakerTest, AnUnchangedResultIsStillACopyThatIsTakenBackOnce) {
  const char text[] = "<keep/>";
  const char* given = tw::tweak_vld_xml(text);
  ASSERT_NE(given, text);
  EXPECT_STREQ(given, text);
  EXPECT_EQ(tw::tweaked_buffers_in_use(), 1u);
  EXPECT_TRUE(tw::free_tweaked_vld_xml(given));
  EXPECT_FALSE(tw::free_tweaked_vld_xml(given));
  EXPECT_FALSE(tw::free_tweaked_vld_xml(text));
  EXPECT_EQ(tw::tweaked_buffers_in_use(), 0u);
}

TEST_F(TweakerTest, RepeatedAssetsAndADisabledTweakerGiveTheEngineItsOwnText) {
  const char text[] = "<a/>";
  const char* first = tw::tweak_vld_xml(text);
  EXPECT_STREQ(first, "<a/><!-- tweaked -->");
  EXPECT_TRUE(tw::free_tweaked_vld_xml(first));
  EXPECT_EQ(tw::tweak_vld_xml(text), text) << "the same asset twice in a row";
  ++asset_name;
  const char off[] = "<off/>";
  const char* last = tw::tweak_vld_xml(off);  // switches the tweaker off, then is tweaked
  EXPECT_TRUE(tw::free_tweaked_vld_xml(last));
  ++asset_name;
  EXPECT_EQ(tw::tweak_vld_xml(text), text);
  EXPECT_FALSE(tw::free_tweaked_vld_xml(text));
  tw::set_tweaker_enabled(true);
  const char* again = tw::tweak_vld_xml(text);
  EXPECT_NE(again, text);
  EXPECT_TRUE(tw::free_tweaked_vld_xml(again));
}

TEST_F(TweakerTest, IgnoredFilesAndBinaryExtensionsAreNotOffered) {
  const char text[] = "<a/>";
  const uint64_t ignored = asset_name + 5;
  tw::ignore_file(mox::idfile(ignored, 2));
  tw::ignore_file(mox::idfile(ignored, 2));
  asset_name = ignored;
  EXPECT_EQ(tw::tweak_vld_xml(text), text);
  for (uint64_t ext : {0xaf612bbc207e00bdULL, 0x5368e150b05a5b8cULL}) {
    ++asset_name;
    asset_ext = ext;
    EXPECT_EQ(tw::tweak_vld_xml(text), text) << std::hex << ext;
  }
  asset_ext = 2;
  ++asset_name;
  const char* tweaked = tw::tweak_vld_xml(text);
  EXPECT_NE(tweaked, text);
  tw::free_tweaked_vld_xml(tweaked);
}

TEST_F(TweakerTest, ManyThreadsLeaveNoBufferBehind) {
  constexpr int kThreads = 16;
  constexpr int kParses = 3000;
  std::atomic<int> wrong{0};
  std::atomic<int> tweaked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = "<t" + std::to_string(t) + "/>";
      for (int i = 0; i < kParses; ++i) {
        // The shared loading record changes under every thread, as the engine's does (here
        // under the lock the tweaker reads it with, so the test itself has no data race).
        {
          auto lock = vldhook::wren::lock_wren_vm();
          asset_name = next_asset + static_cast<uint64_t>(t * kParses + i);
        }
        const char* given = tw::tweak_vld_xml(text.c_str());
        const bool mine = given != text.c_str();
        if (mine) ++tweaked;
        if (std::string(given) != (mine ? text + "<!-- tweaked -->" : text)) ++wrong;
        if (tw::free_tweaked_vld_xml(given) != mine) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(tweaked.load(), 0);
  EXPECT_EQ(tw::tweaked_buffers_in_use(), 0u);
}

}  // namespace
