// The log line header, the type threshold, the file name and the flushing rules.
#include "util/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "scratch.h"

namespace fs = std::filesystem;
using namespace vldhook::Logging;

namespace {

// Hours run from 01 to 12, so "00" and "13" both fail. The trailing space belongs to the pattern
// because the type prefix follows it directly.
const std::string kClock = "(0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM) ";

// Nothing is streamed into the writer, so str() returns the header alone.
std::string header(const char* file, int line, LogType type) {
  LogWriter writer(file, line, type);
  return writer.str();
}

// Runs every test of this file in one temporary working directory, where the logger
// creates mods/logs/ on first use.
class LogFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("moxlog-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  static void TearDownTestSuite() {
    Logger::Instance().Close();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  static std::string file_text() {
    return moxtest::read_file(dir_ / Logger::CurrentFileName());
  }
  static fs::path dir_, previous_;
};
fs::path LogFileTest::dir_, LogFileTest::previous_;

}  // namespace

TEST(LogWriterTest, HeaderHasTimePrefixAndPosition) {
  struct Case {
    const char* file;
    int line;
    LogType type;
    std::string rest;
  } cases[] = {
      {"src/a.cpp", 12, LT_LOG, "Log:  \\(src/a\\.cpp:12\\) "},
      {"src/a.cpp", 0, LT_WARN, "WARNING:  \\(src/a\\.cpp\\) "},
      {nullptr, -1, LT_LUA, "Lua: "},
      {"x.cpp", 3, LT_ERROR, "FATAL ERROR:  \\(x\\.cpp:3\\) "},
      {nullptr, -1, LT_PLAIN, ""},
      {nullptr, -1, static_cast<LogType>(9), "Message: "},
  };
  for (const auto& c : cases) {
    std::string text = header(c.file, c.line, c.type);
    // regex_match has to cover the whole text, so the empty rest for LT_PLAIN proves that nothing
    // follows the clock.
    EXPECT_TRUE(std::regex_match(text, std::regex(kClock + c.rest))) << text;
  }
}

TEST(LogWriterTest, ClockIsTwelveHour) {
  // Hour 13 becomes 01 PM, while the zeroed tm below has hour 0, which must read 12 AM and not 00.
  std::tm afternoon{};
  afternoon.tm_hour = 13;
  afternoon.tm_min = 5;
  EXPECT_EQ(format_clock(afternoon), "01:05:00 PM");
  std::tm midnight{};
  EXPECT_EQ(format_clock(midnight), "12:00:00 AM");
}

TEST_F(LogFileTest, FileNameIsTheDate) {
  EXPECT_TRUE(std::regex_match(Logger::CurrentFileName(),
                               std::regex("mods/logs/20[0-9]{2}_[01][0-9]_[0-3][0-9]_log\\.txt")));
}

TEST_F(LogFileTest, LinesBelowTheLevelAreNotWrittenAndErrorsAddAnEmptyLine) {
  ::testing::internal::CaptureStdout();
  VLD_LOG(LT_PLAIN, "plain line");
  VLD_LOG(LT_LOG, "ordinary " << 42);
  VLD_LOG(LT_ERROR, "broken");
  VLD_LOG(LT_WARN, "after");
  std::string out = ::testing::internal::GetCapturedStdout();
  // file_text() opens the file separately, so buffered lines have to reach it first.
  Logger::Instance().flush();

  EXPECT_EQ(Logger::Instance().getLoggingLevel(), 1);
  EXPECT_EQ(out.find("plain line"), std::string::npos);
  // One newline each for the log, error and warning lines; the plain line is below level 1. An
  // error's empty line on stdout would make it four.
  auto out_lines = std::count(out.begin(), out.end(), '\n');
  EXPECT_EQ(out_lines, 3) << out;

  std::string file = file_text();
  EXPECT_EQ(file.find("plain line"), std::string::npos);
  EXPECT_NE(file.find("ordinary 42\n"), std::string::npos) << file;
  // The error line is followed by an empty line in the file only.
  EXPECT_NE(file.find("broken\n\n"), std::string::npos) << file;
  EXPECT_EQ(out.find("broken\n\n"), std::string::npos) << out;
}

// The fatal stops run in children of the test, each in this directory, where a stop that pushes
// the log out creates it. The parent's logger is never made here, so it is not closed either.
class FatalStopDeathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("moxfatal-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  static void TearDownTestSuite() {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  static fs::path dir_, previous_;
};
fs::path FatalStopDeathTest::dir_, FatalStopDeathTest::previous_;

// Each way of ending the process: how it ends and what it writes. The child sends its
// standard output to standard error, so the log's console copy is seen with the echo.
TEST_F(FatalStopDeathTest, EachEndsAsItsRuleSays) {
  const auto abort = ::testing::KilledBySignal(SIGABRT);
  StopRule plain;
  plain.type = LT_LOG;
  StopRule echoed;
  echoed.echo = stderr;
  StopRule echo_only;
  echo_only.logged = false;
  echo_only.syncLog = false;
  echo_only.echo = stderr;
  StopRule exits;
  exits.exitStatus = 3;

  EXPECT_EXIT({ dup2(2, 1); VLD_FATAL("gone " << 7); }, abort,
              "FATAL ERROR:  \\([^)]*logging_test\\.cpp:[0-9]+\\) gone 7\n");
  EXPECT_EXIT({ dup2(2, 1); VLD_EXIT("bye"); }, ::testing::ExitedWithCode(1),
              "FATAL ERROR:  \\([^)]*logging_test\\.cpp:[0-9]+\\) bye\n");
  EXPECT_EXIT({ dup2(2, 1); fatal_stop("f.cpp", 9, "was null", plain); }, abort,
              "Log:  \\(f\\.cpp:9\\) was null\n");
  // The echo comes first and as given; the log line follows with its header.
  EXPECT_EXIT({ dup2(2, 1); fatal_stop("f.cpp", 9, "twice", echoed); }, abort,
              "^twice\n[^\n]*FATAL ERROR:  \\(f\\.cpp:9\\) twice\n");
  EXPECT_EXIT({ dup2(2, 1); fatal_stop("f.cpp", 9, "only this", echo_only); }, abort,
              "^only this\n$");
  EXPECT_EXIT({ dup2(2, 1); fatal_stop(nullptr, -1, "status", exits); },
              ::testing::ExitedWithCode(3), "FATAL ERROR: status\n");
}
