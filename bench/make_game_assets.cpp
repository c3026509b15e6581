// Writes the benchmarks' game-sized asset folder (game_assets.h) into the folder given, for
// startup_bench.sh: make_game_assets <game folder>
#include <cstdio>
#include <exception>

#include "game_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <game folder>\n", argv[0]);
    return 2;
  }
  try {
    const size_t keys = mox::bench::write_game_assets(argv[1]).size();
    std::printf("%d files, %zu names, %d package headers\n", mox::bench::kGameFiles, keys,
                mox::bench::kGamePackages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_game_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
