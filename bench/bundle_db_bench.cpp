// The bundle index at game scale: 250,000 files, 1,000 package headers and all_h.bundle with
// 10 bundles. Building the index against reading the same database and header files' bytes,
// and lookups per second. Log lines go to standard output, which is discarded here; the
// results are printed on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "asset_fixture.h"
#include "dbutil/DB.h"
#include "util/files.h"

namespace fs = std::filesystem;
namespace fa = moxtest::assets;

namespace {

constexpr int kFiles = 250000;
constexpr int kPackages = 1000;
constexpr int kAllBundles = 10;
constexpr int kInAllBundles = 50000;  // the rest is spread over the packages

std::string package_name(int index) {
  char name[17];
  std::snprintf(name, sizeof name, "%016x", 0x5000 + index);
  return name;
}

// A game folder with the asset files above; every fifth file also exists in two languages.
struct Game {
  fs::path root;
  std::vector<mox::idfile> keys;
  size_t files = 0;

  Game() {
    root = fs::temp_directory_path() / ("moxdbbench-" + std::to_string(getpid()));
    fa::Manifest manifest;
    manifest.languages = {{"english", 1}, {"german", 2}};
    for (int i = 0; static_cast<int>(manifest.assets.size()) < kFiles; ++i) {
      const std::string name = "units/pack" + std::to_string(i % 97) + "/asset_" + std::to_string(i);
      const std::string ext = i % 3 == 0 ? "texture" : i % 3 == 1 ? "unit" : "model";
      keys.emplace_back(fa::idstring(name), fa::idstring(ext));
      const uint32_t languages = i % 5 == 0 ? 2u : 0u;
      for (uint32_t language = 0;
           language <= languages && static_cast<int>(manifest.assets.size()) < kFiles; ++language) {
        const int n = static_cast<int>(manifest.assets.size());
        const std::string bundle = n < kInAllBundles ? "all_" + std::to_string(n % kAllBundles)
                                                     : package_name(n % kPackages);
        manifest.assets.push_back({name, ext, language, {{bundle, std::string(16, 'x')}}});
      }
    }
    files = manifest.assets.size();
    fa::write_assets(root.string(), manifest);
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
  state.counters["files"] = static_cast<double>(game().files);
}

// What the build has to read at least: the database and every header, as whole files.
void BM_ReadHeaderBytes(benchmark::State& state) {
  const std::string assets = (game().root / "assets").string();
  std::vector<std::string> paths{assets + "/bundle_db.blb", assets + "/all_h.bundle"};
  for (int i = 0; i < kPackages; ++i) paths.push_back(assets + "/" + package_name(i) + "_h.bundle");
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const std::string& path : paths) bytes += vldhook::Util::GetFileContents(path).size();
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
