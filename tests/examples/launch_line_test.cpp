// The launch lines of docs/players.md, run as a player would: taken from the page, with only the
// placeholders the page asks the player to replace filled in, through /bin/sh -c like Steam's
// launch options, with something in LD_PRELOAD already.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "example_support.h"
#include "game_folder.h"

namespace fs = std::filesystem;
using moxtest::GameFolder;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

const char* const kGuide = "docs/players.md";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string one_line(const std::string& block) {
  EXPECT_EQ(block.find('\n'), block.size() - 1) << "the launch line is one line: " << block;
  return block.substr(0, block.find('\n'));
}

class LaunchLineTest : public ::testing::Test {
 protected:
  LaunchLineTest() {
    game.write("mods/base/base.lua", "log('the framework ran')\n");
  }

  // Copies the loader to `home`/.local/lib/mox/libmox.so, where the guide puts it.
  void install_library(const std::string& home) {
    fs::create_directories(home + "/.local/lib/mox");
    fs::copy_file(moxtest::loader_so(), home + "/.local/lib/mox/libmox.so");
  }

  RunResult launch(const std::string& line, const std::string& home) {
    RunOptions options;
    options.preload = false;
    options.frames = -1;
    options.executable = "/bin/sh";
    options.args = {"-c", line};
    options.env["HOME"] = home;
    // What LD_PRELOAD already holds: a sanitizer runtime in sanitized builds, and a library
    // standing for the overlay.
    const std::string runtime = moxtest::examples::preload_runtime();
    options.env["LD_PRELOAD"] = (runtime.empty() ? "" : runtime + ":") + MOX_PRELOAD_MARKER;
    return moxtest::run_host(game, options);
  }

  static bool loader_ran(const RunResult& run) {
    auto lua = moxtest::messages_of(run.out, "Lua");
    return std::find(lua.begin(), lua.end(), "the framework ran") != lua.end();
  }

  GameFolder game, homes;
};

TEST_F(LaunchLineTest, SteamLaunchOptionsAddTheLoaderToWhatLdPreloadHolds) {
  const std::string home = homes.at("home/you");
  install_library(home);
  // Steam replaces %command% by the game's command line and starts it in the game folder.
  std::string line = one_line(moxtest::examples::doc_block(kGuide, "steam-launch-options"));
  line = replaced(replaced(line, "/home/you", home), "%command%", moxtest::host_exe());
  RunResult run = launch(line, home);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(loader_ran(run)) << line << "\n" << run.out << run.err;
  EXPECT_NE(run.err.find("preload marker loaded"), std::string::npos)
      << "what LD_PRELOAD held was dropped:\n" << run.err;
}

TEST_F(LaunchLineTest, TerminalLineRunsTheGameFromItsFolder) {
  const std::string home = homes.at("home/you");
  install_library(home);
  std::string line = one_line(moxtest::examples::doc_block(kGuide, "terminal-launch"));
  line = replaced(replaced(line, "/path/to/game", game.path()), "./vorlund_release", moxtest::host_exe());
  // Started from elsewhere: the line itself changes to the game folder.
  RunResult run = launch("cd / && " + line, home);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(loader_ran(run)) << line << "\n" << run.out << run.err;
  EXPECT_TRUE(game.exists(moxtest::todays_log_name()));
  EXPECT_NE(run.err.find("preload marker loaded"), std::string::npos) << run.err;
}

// What the guide warns of, and the first line its troubleshooting table is keyed by.
TEST_F(LaunchLineTest, ALibraryPathWithABlankDoesNotLoadEvenQuoted) {
  const std::string home = homes.at("My Games/you");
  install_library(home);
  std::string line = one_line(moxtest::examples::doc_block(kGuide, "steam-launch-options"));
  line = replaced(replaced(line, "/home/you", home), "%command%", moxtest::host_exe());
  RunResult run = launch(line, home);
  EXPECT_FALSE(loader_ran(run)) << run.out;
  const std::string cut = homes.at("My");
  EXPECT_NE(run.err.find("ERROR: ld.so: object '" + cut + "' from LD_PRELOAD cannot be preloaded"),
            std::string::npos)
      << run.err;
}

}  // namespace
