// End to end: the demo game folder as tools/demo.sh builds it (make_demo_game, the example
// plugin built from the installed SDK, the demo's news server), copied to a folder whose path
// holds a blank and started twice by its own run.sh. Every example mod's work is checked in
// the log and in what the engine script saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "example_support.h"
#include "game_folder.h"

namespace fs = std::filesystem;
using moxtest::GameFolder;
using moxtest::messages_of;
using moxtest::RunOptions;
using moxtest::RunResult;

namespace {

// The log lines a mod marks with its folder name, without the mark. Only their first line:
// what the engine script prints follows log lines on standard output.
std::vector<std::string> lines_of_mod(const std::string& out, const std::string& id) {
  std::vector<std::string> lines;
  const std::string lua = "[" + id + "] ", wren = "[WREN] [" + id + "] ";
  for (const auto& line : moxtest::log_lines(out)) {
    const std::string first = line.message.substr(0, line.message.find('\n'));
    const bool lua_side = line.type == "Lua" || line.type == "WARNING";
    const bool wren_side = line.type == "Log" || line.type == "WARNING";
    if (lua_side && first.rfind(lua, 0) == 0) lines.push_back(first.substr(lua.size()));
    if (wren_side && first.rfind(wren, 0) == 0) lines.push_back(first.substr(wren.size()));
  }
  return lines;
}

bool any_matches(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex form(pattern);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return std::regex_match(line, form); });
}

std::vector<std::string> engine_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : moxtest::lines_of(out))
    if (line.rfind("engine: ", 0) == 0) lines.push_back(line.substr(8));
  return lines;
}

TEST(DemoGameTest, ACopyOfTheDemoFolderRunsEveryExampleModTwice) {
  GameFolder holder;
  const std::string built = holder.at("built"), copy = holder.at("demo copy");
  {
    moxtest::examples::NewsServer news;
    moxtest::examples::make_demo_game(
        built, {"--plugin", MOX_SDK_EXAMPLE_PLUGIN, "--news-url", news.url("/news.txt")});
    fs::copy(built, copy, fs::copy_options::recursive);
    fs::remove_all(built);

    RunOptions options;
    options.preload = false;
    options.executable = copy + "/run.sh";
    // run.sh adds the loader to what LD_PRELOAD holds, here a sanitizer runtime if any.
    if (!moxtest::examples::preload_runtime().empty())
      options.env["LD_PRELOAD"] = moxtest::examples::preload_runtime();
    RunResult first = moxtest::run_host(holder, options);
    ASSERT_EQ(first.status, 0) << first.out << first.err;

    EXPECT_TRUE(any_matches(lines_of_mod(first.out, "base"),
                            "8 mods loaded, in this order: convert, installer, news, journal, louder, "
                            "native, retexture, sound"))
        << first.out;
    const auto journal = lines_of_mod(first.out, "journal");
    EXPECT_TRUE(any_matches(journal, "this is start number 1 of the game")) << first.out;
    EXPECT_TRUE(any_matches(journal, "digest of mods/journal: [0-9a-f]{64}")) << first.out;
    // Through the API of news, which the journal depends on.
    EXPECT_TRUE(any_matches(journal, "start 1 brought the news: Demo news: the loader is running."))
        << first.out;
    const auto downloads = lines_of_mod(first.out, "news");
    EXPECT_TRUE(any_matches(downloads, "download 1: [0-9]+ of [0-9]+ bytes")) << first.out;
    EXPECT_TRUE(any_matches(downloads, "download 1 done, [0-9]+ bytes: Demo news: the loader is running."))
        << first.out;
    EXPECT_TRUE(any_matches(lines_of_mod(first.out, "installer"),
                            "installed greeting from mods/installer/packages/greeting.zip; .*"))
        << first.out;
    EXPECT_TRUE(fs::exists(copy + "/mods/greeting/main.lua"));
    // Its volume setting, read by its Lua and its Wren part, from the file written at the
    // first start for the player to edit.
    const auto louder = lines_of_mod(first.out, "louder");
    EXPECT_TRUE(any_matches(louder, "turns the music up to 10 \\(mods/settings/louder.txt\\)"))
        << first.out;
    EXPECT_TRUE(any_matches(louder, "volume 7 turned up to 10")) << first.out;
    EXPECT_TRUE(any_matches(lines_of_mod(first.out, "base"),
                            "mods/settings/louder.txt was missing: written with the defaults of mod 'louder'"))
        << first.out;
    EXPECT_NE(holder.read("demo copy/mods/settings/louder.txt").find("\nvolume = 10\n"),
              std::string::npos);
    EXPECT_TRUE(any_matches(lines_of_mod(first.out, "native"),
                            "loaded example 1.0, which says: hello, native mod"))
        << first.out;
    EXPECT_TRUE(any_matches(lines_of_mod(first.out, "sound"),
                            "playing chime.ogg: 1.0 seconds at 22050 Hz"))
        << first.out;

    // The engine's side of the mods' work.
    EXPECT_EQ(engine_lines(first.out),
              (std::vector<std::string>{
                  "settings/demo as the parser received it: <settings><volume value=\"10\" /></settings>",
                  "strings/motd.txt reads: Welcome to the modded demo!",
                  "ui/logo.texture is 16x16 pixels, decoded by the png parser",
                  "settings/rules.scriptdata is a 64-bit document of 307 bytes"}))
        << first.out;
    // The chime reached the audio device: the wave backend recorded it.
    const auto samples = moxtest::examples::wave_samples(copy + "/sound.wav");
    ASSERT_FALSE(samples.empty()) << "nothing was recorded";
    int loudest = 0;
    for (short sample : samples) loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
    EXPECT_GT(loudest, 2000);

    // The second start: the installed mod loads after the mod it depends on (journal >= 1.0)
    // and after the installer (after:), the journal counts on, the installer sees its work done,
    // louder uses the volume the player set.
    holder.write("demo copy/mods/settings/louder.txt", "volume = 8\n");
    RunResult second = moxtest::run_host(holder, options);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_TRUE(any_matches(lines_of_mod(second.out, "base"),
                            "9 mods loaded, in this order: convert, news, journal, installer, "
                            "greeting, louder, native, retexture, sound"))
        << second.out;
    EXPECT_TRUE(any_matches(lines_of_mod(second.out, "greeting"),
                            "hello from Greeting 1.0, installed from a package"))
        << second.out;
    EXPECT_TRUE(any_matches(lines_of_mod(second.out, "journal"), "this is start number 2 of the game"))
        << second.out;
    EXPECT_TRUE(any_matches(lines_of_mod(second.out, "installer"), "greeting is installed"))
        << second.out;
    const auto louder_again = lines_of_mod(second.out, "louder");
    EXPECT_TRUE(any_matches(louder_again, "turns the music up to 8 .*")) << second.out;
    EXPECT_TRUE(any_matches(louder_again, "volume 7 turned up to 8")) << second.out;
  }
}

// Without a server, the plugin or the package's digest file, the mods say what is missing and
// the game still runs; a package whose digest does not match is not installed.
TEST(DemoGameTest, ModsReportWhatTheyLackAndRefuseATamperedPackage) {
  GameFolder holder;
  const std::string game = holder.at("demo");
  moxtest::examples::make_demo_game(game, {});
  {
    std::ofstream package(game + "/mods/installer/packages/greeting.zip",
                          std::ios::binary | std::ios::app);
    package << "tampered";
  }
  RunOptions options;
  options.preload = false;
  options.executable = game + "/run.sh";
  if (!moxtest::examples::preload_runtime().empty())
    options.env["LD_PRELOAD"] = moxtest::examples::preload_runtime();
  options.args = {"--frames", "12"};
  RunResult result = moxtest::run_host(holder, options);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(any_matches(lines_of_mod(result.out, "news"), "no news server: url.txt is missing"))
      << result.out;
  const auto warnings = moxtest::messages_of(result.out, "WARNING");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "[news] no news server: url.txt is missing"),
            warnings.end())
      << result.out;
  EXPECT_TRUE(any_matches(lines_of_mod(result.out, "journal"), "start 1 brought no news: no news server"))
      << result.out;
  EXPECT_TRUE(any_matches(lines_of_mod(result.out, "native"),
                          "example_plugin.so is not there; .*"))
      << result.out;
  EXPECT_TRUE(any_matches(lines_of_mod(result.out, "installer"),
                          "not installing mods/installer/packages/greeting.zip: its digest is "
                          "[0-9a-f]{64}, the published one [0-9a-f]{64}"))
      << result.out;
  EXPECT_FALSE(fs::exists(game + "/mods/greeting"));
}

}  // namespace
