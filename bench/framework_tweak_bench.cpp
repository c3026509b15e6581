// The example framework's tweaks at game load: one 26 KB engine-like file loaded again and
// again in the stand-in game with the loader, through the framework's BaseTweaker and
// Tweaks.apply, with no tweak, 1 tweak and 100 tweaks (each adding or changing one attribute),
// and with 100 of which 1, 10, 50 or all fail. Milliseconds of CPU per load, as the game sees
// them (the engine's own parse included). Not a test.

// usage: framework_tweak_bench [loads per run (default 500)] [runs (default 5)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_xml.h"
#include "example_support.h"
#include "game_folder.h"

namespace {

// Loads the file `loads` times, each after a small untweaked file: the tweaker skips a load of
// the same file as the one before, as the engine makes it twice in a row.
const char kMain[] = R"lua(
local loads = tonumber(os.getenv('TWEAK_BENCH_LOADS'))
local f = assert(io.open('xml/big.xml', 'rb'))
local text = f:read('*a')
f:close()
local first = Engine.parse_xml('units/big', 'xml', text)
Engine.parse_xml('units/other', 'xml', '<other/>')
local start = os.clock()
for i = 1, loads do
  Engine.parse_xml('units/big', 'xml', text)
  Engine.parse_xml('units/other', 'xml', '<other/>')
end
local seconds = os.clock() - start
print(string.format('BENCH %.6f', seconds))
local out = assert(io.open('out.xml', 'wb'))
out:write(first)
out:close()
Engine.quit(0)
)lua";

struct Setup {
  const char* label;
  int tweaks;
  int failing;  // one tweak in each stretch of tweaks / failing, from its middle, fails
};

const Setup kSetups[] = {
    {"no tweak", 0, 0},
    {"1 tweak", 1, 0},
    {"100 tweaks", 100, 0},
    {"100 tweaks, 1 failing", 100, 1},
    {"100 tweaks, 10 failing", 100, 10},
    {"100 tweaks, 50 failing", 100, 50},
    {"100 tweaks, all failing", 100, 100},
};

bool fails(const Setup& setup, int i) {
  if (setup.failing == 0) return false;
  const int stretch = setup.tweaks / setup.failing;
  return i % stretch == stretch / 2;
}

// Tweak i adds the attribute t<i> to the document element when i is even and changes its
// version when odd; a failing one sets an attribute first, which must not stay.
std::string mod_script(const Setup& setup) {
  std::string script = "import \"base/api/tweaks\" for Tweaks\n";
  for (int i = 0; i < setup.tweaks; ++i) {
    const std::string n = std::to_string(i);
    std::string body = i % 2 == 0 ? "root[\"t" + n + "\"] = \"1\""
                                  : "root[\"version\"] = \"" + n + "\"";
    if (fails(setup, i))
      body = "root[\"half" + n + "\"] = \"1\"\n  Fiber.abort(\"bench " + n + "\")";
    script += "Tweaks.xml(\"units/big\", \"xml\") {|root|\n  " + body + "\n}\n";
  }
  return script;
}

// The tweaked text must hold every finished tweak's change and none of a failed one's.
bool tweaked_right(const Setup& setup, const std::string& out) {
  std::string version = "version=\"3\"";
  for (int i = 0; i < setup.tweaks; ++i) {
    const std::string n = std::to_string(i);
    if (fails(setup, i)) {
      if (out.find("half" + n + "=") != std::string::npos) return false;
    } else if (i % 2 == 0) {
      if (out.find(" t" + n + "=\"1\"") == std::string::npos) return false;
    } else {
      version = "version=\"" + n + "\"";
    }
  }
  return out.find(version) != std::string::npos;
}

// CPU milliseconds per load.
double run_setup(const Setup& setup, const std::string& text, int loads) {
  moxtest::GameFolder game;
  moxtest::examples::install_framework(game);
  game.write("mods/bench/mod.txt", "name: Bench\n");
  game.write("mods/bench/wren/main.wren", mod_script(setup));
  game.write("xml/big.xml", text);
  game.write("engine/main.lua", kMain);
  moxtest::RunOptions options;
  options.env["TWEAK_BENCH_LOADS"] = std::to_string(loads);
  moxtest::RunResult run = moxtest::run_host(game, options);
  double seconds = -1;
  for (const std::string& line : moxtest::lines_of(run.out))
    std::sscanf(line.c_str(), "BENCH %lf", &seconds);
  if (run.status != 0 || seconds < 0) {
    std::fprintf(stderr, "%s: host run failed (status %d):\n%s\n%s\n", setup.label, run.status,
                 run.out.substr(0, 4000).c_str(), run.err.c_str());
    std::exit(1);
  }
  if (!tweaked_right(setup, game.read("out.xml"))) {
    std::fprintf(stderr, "%s: the tweaked text is wrong:\n%s\n", setup.label,
                 game.read("out.xml").substr(0, 400).c_str());
    std::exit(1);
  }
  return seconds * 1000 / loads;
}

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::atoi(argv[1]) : 500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::mt19937 random(20270104);
  const std::string text = moxbench::engine_xml(random, 26 * 1024);
  std::printf("text: %zu bytes, %d loads per run, %d runs\n", text.size(), loads, runs);
  std::map<std::string, std::vector<double>> times;
  for (int run = 1; run <= runs; ++run) {
    std::printf("run %d:", run);
    for (const Setup& setup : kSetups) {
      times[setup.label].push_back(run_setup(setup, text, loads));
      std::printf(" %s %.3f ms;", setup.label, times[setup.label].back());
    }
    std::printf("\n");
  }
  // Medians: other work on the machine moves single runs.
  std::map<std::string, double> median;
  std::printf("median of %d runs, CPU ms per load:\n", runs);
  for (const Setup& setup : kSetups) {
    std::vector<double>& all = times[setup.label];
    std::sort(all.begin(), all.end());
    median[setup.label] = all[all.size() / 2];
    std::printf("  %-25s %.3f\n", setup.label, median[setup.label]);
  }
  std::printf("ratio 100 tweaks / 1 tweak: %.2f (goal <= 3)\n",
              median["100 tweaks"] / median["1 tweak"]);
  std::printf("per extra tweak: %.4f ms\n",
              (median["100 tweaks"] - median["1 tweak"]) / 99);
  return 0;
}
