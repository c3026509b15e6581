// install_detour: the thread-safe mode wherever the target's first instructions can be moved,
// the classic mode with one log line naming the function and why otherwise.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "hook.h"
#include "hook_test_support.h"
#include "subhook.h"
#include "util/logging.h"

namespace fs = std::filesystem;

namespace {

int Negate(int x) { return -x; }

// The test's log (and its mods/logs/ folder) goes to a temporary working directory.
class InstallDetourTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("moxdetour-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  static void TearDownTestSuite() {
    vldhook::Logging::Logger::Instance().Close();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // What the log printed while `code`, placed in a page of its own, was detoured to Negate
  // under the name "test target"; the hook and the page live as long as the fixture.
  std::string Install(const std::vector<uint8_t>& code, bool& installed) {
    std::memcpy(pages_.begin(), code.data(), code.size());
    pages_.ProtectAll(PROT_READ | PROT_EXEC);
    testing::internal::CaptureStdout();
    installed = mox::install_detour(hook_, pages_.begin(), subhook_test::Address(Negate),
                                    "test target");
    vldhook::Logging::Logger::Instance().sync();
    return testing::internal::GetCapturedStdout();
  }

  int CallTarget(int x) const { return subhook_test::As<int(int)>(pages_.begin())(x); }

  subhook_test::Pages pages_{1};
  subhook::Hook hook_;
  static fs::path dir_, previous_;
};
fs::path InstallDetourTest::dir_, InstallDetourTest::previous_;

TEST_F(InstallDetourTest, MovablePrologueGetsTheThreadSafeModeSilently) {
  bool installed = false;
  const std::string log = Install(subhook_test::IncrementCode(), installed);
  ASSERT_TRUE(installed) << hook_.GetError();
  EXPECT_NE(hook_.GetTrampoline(), nullptr);
  EXPECT_EQ(log.find("classic"), std::string::npos) << log;
  EXPECT_EQ(CallTarget(5), -5);
  subhook::ScopedHookRemove guard(&hook_);
  EXPECT_EQ(CallTarget(5), 6);
}

TEST_F(InstallDetourTest, UnmovablePrologueFallsBackAndSaysWhy) {
  // xor eax, eax; ret: the function ends inside the bytes a jump covers.
  std::vector<uint8_t> code = {0x31, 0xC0, 0xC3};
  code.resize(32, 0xCC);
  bool installed = false;
  const std::string log = Install(code, installed);
  ASSERT_TRUE(installed) << hook_.GetError();
  EXPECT_EQ(hook_.GetTrampoline(), nullptr);
  EXPECT_EQ(CallTarget(5), -5);
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
  EXPECT_NE(log.find("test target: detoured in the classic mode"), std::string::npos) << log;
  EXPECT_NE(log.find("ends at offset 3"), std::string::npos) << log;
  EXPECT_EQ(log.find("classic", log.find("classic") + 1), std::string::npos) << "once: " << log;
}

}  // namespace
