// What the mods' load order costs the Wren side: the first engine XML parse of the stand-in game
// starts the VM, whose base module (the example framework's base.wren) reads every mod.txt, sorts
// the ids, walks the dependencies and orders the mods. Timed with 0 mods, with 1,000 mods and
// with a chain of 10,000 mods each depending on the next; the difference to 0 mods is what the
// mods add. Not a test.

// usage: mod_order_bench [runs (default 5)] [base.wren to time instead of the example's]
// With MOD_ORDER_BENCH_LOG set in the environment it prints the runs' Wren log lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game_folder.h"

namespace {

const std::string kExamples = std::string(MOX_SOURCE_ROOT) + "/examples";

// CPU seconds of the first parse alone; base.lua has loaded the mods' Lua side before.
const char kMain[] = R"lua(
local start = os.clock()
Engine.parse_xml('settings/other', 'xml', '<other/>')
print(string.format('BENCH %.6f', os.clock() - start))
Engine.quit(0)
)lua";

std::string id_of(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "mod%05d", i);
  return text;
}

// Mods as a large mod list has them: a name and a version each, most depending on one or two
// earlier mods (half of those with a version constraint), every tenth also naming one in after:
// and every twentieth listing a conflict with a mod that is not installed. Only mod.txt: what is
// timed is the order, not the compilation of the mods' own Wren code.
void write_many(moxtest::GameFolder& game, int count) {
  for (int i = 0; i < count; ++i) {
    std::string text = "name: Mod " + std::to_string(i) + "\nversion: 1." + std::to_string(i) + "\n";
    if (i > 0 && i % 3 != 0) {
      text += "depends: " + id_of(i - 1) + (i % 2 ? " >= 1.0" : "");
      if (i > 10 && i % 4 == 1) text += ", " + id_of(i / 2);
      text += "\n";
    }
    if (i > 7 && i % 10 == 0) text += "after: " + id_of(i - 7) + "\n";
    if (i % 20 == 5) text += "conflicts: retired" + std::to_string(i) + " < 2\n";
    game.write("mods/" + id_of(i) + "/mod.txt", text);
  }
}

void write_chain(moxtest::GameFolder& game, int count) {
  for (int i = 0; i < count; ++i)
    game.write("mods/" + id_of(i) + "/mod.txt",
               i + 1 < count ? "depends: " + id_of(i + 1) + "\n" : "");
}

// One run's time of the first parse, in seconds.
double first_parse(int mods, bool chain, const std::string& base_wren) {
  moxtest::GameFolder game;
  std::filesystem::copy(kExamples + "/base", game.at("mods/base"),
                        std::filesystem::copy_options::recursive);
  if (!base_wren.empty())
    std::filesystem::copy_file(base_wren, game.at("mods/base/wren/base.wren"),
                               std::filesystem::copy_options::overwrite_existing);
  if (chain)
    write_chain(game, mods);
  else
    write_many(game, mods);
  game.write("engine/main.lua", kMain);
  moxtest::RunResult run = moxtest::run_host(game);
  // For a look at what a base.wren under study logs.
  if (std::getenv("MOD_ORDER_BENCH_LOG"))
    for (const std::string& line : moxtest::lines_of(run.out))
      if (line.find("[WREN]") != std::string::npos) std::printf("%.300s\n", line.c_str());
  for (const std::string& line : moxtest::lines_of(run.out)) {
    double seconds = 0;
    if (std::sscanf(line.c_str(), "BENCH %lf", &seconds) == 1 && run.status == 0) return seconds;
  }
  std::fprintf(stderr, "host run failed (status %d):\n%.4000s\n%s\n", run.status, run.out.c_str(),
               run.err.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string base_wren = argc > 2 ? argv[2] : "";
  struct Setup {
    const char* name;
    int mods;
    bool chain;
    double best = 1e9;
  };
  std::vector<Setup> setups = {{"0 mods", 0, false}, {"1,000 mods", 1000, false},
                               {"10,000-mod chain", 10000, true}};
  // Each setup's best of `runs`: other work on the machine only ever adds time.
  for (int run = 1; run <= runs; ++run) {
    std::printf("run %d:", run);
    for (Setup& setup : setups) {
      // The chain takes seconds to write: once is enough for its figure.
      if (setup.chain && run > 1) continue;
      const double seconds = first_parse(setup.mods, setup.chain, base_wren);
      setup.best = std::min(setup.best, seconds);
      std::printf(" %s %.2f ms;", setup.name, seconds * 1e3);
    }
    std::printf("\n");
  }
  std::printf("first XML parse, best of the runs (CPU ms), and what the mods add:\n");
  for (const Setup& setup : setups)
    std::printf("  %-18s %8.2f  %+8.2f\n", setup.name, setup.best * 1e3,
                (setup.best - setups[0].best) * 1e3);
  return 0;
}
