// The bundle index at game scale (game_assets.h: 250,000 files, 1,000 package headers and
// all_h.bundle with 10 bundles). Building the index against reading the same database and
// header files' bytes, and lookups per second. Log lines go to standard output, which is
// discarded here; the results are printed on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "dbutil/DB.h"
#include "game_assets.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

using mox::bench::kGamePackages;
using mox::bench::package_name;

// The game folder of game_assets.h, removed at exit.
struct Game {
  fs::path root;
  std::vector<mox::idfile> keys;

  Game() {
    root = fs::temp_directory_path() / ("moxdbbench-" + std::to_string(getpid()));
    keys = mox::bench::write_game_assets(root.string());
  }
  ~Game() { fs::remove_all(root); }
};

Game& game() {
  static Game instance;
  return instance;
}

void BM_IndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    mox::db::DieselDB db(game().root.string());
    benchmark::DoNotOptimize(db.FileCount());
  }
  state.counters["files"] = mox::bench::kGameFiles;
}

// What the build has to read at least: the database and every header, as whole files.
void BM_ReadHeaderBytes(benchmark::State& state) {
  const std::string assets = (game().root / "assets").string();
  std::vector<std::string> paths{assets + "/bundle_db.blb", assets + "/all_h.bundle"};
  for (int i = 0; i < kGamePackages; ++i) paths.push_back(assets + "/" + package_name(i) + "_h.bundle");
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& path : paths) bytes += vldhook::Util::GetRegularFileContents(path).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["files_read"] = static_cast<double>(paths.size());
}

void BM_Find(benchmark::State& state) {
  const mox::db::DieselDB db(game().root.string());
  std::vector<mox::idfile> keys = game().keys;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  size_t found = 0, at = 0;
  for (auto _ : state) {
    const mox::idfile& key = keys[at++ % keys.size()];
    const mox::db::DslFile* file = db.Find(key.name, key.ext);
    found += file != nullptr;
    benchmark::DoNotOptimize(file);
  }
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(state.iterations());
}

// Keys spread over the whole range, so each lookup walks a different path of the tree.
void BM_FindMissing(benchmark::State& state) {
  const mox::db::DieselDB db(game().root.string());
  std::mt19937_64 random(11);
  std::vector<uint64_t> names(1 << 16);
  for (uint64_t& name : names) name = random();
  size_t at = 0, found = 0;
  for (auto _ : state) {
    const mox::db::DslFile* file = db.Find(names[at++ % names.size()], 2);
    found += file != nullptr;
    benchmark::DoNotOptimize(file);
  }
  if (found != 0) state.SkipWithError("a random key was found");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeaderBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find);
BENCHMARK(BM_FindMissing);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  game();  // written before any timing, and before the log is opened in the folder
  fs::current_path(game().root);
  const int null = open("/dev/null", O_WRONLY);
  std::cout.flush();
  dup2(null, STDOUT_FILENO);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  close(null);
  fs::current_path(fs::temp_directory_path());
  return 0;
}
