// Engine asset opens while the game thread runs Wren: 4 loader threads × 1,000 opens of a
// bundled asset and of one whose Wren hook serves a plain file, timed alone and while the game
// thread spends about a second in one XML tweak, in the stand-in game with the loader. Opens
// that no Wren loader serves must not wait for the VM: the goal is a ratio of at most 2.
// Not a test.

// usage: asset_open_bench [runs (default 3)]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "asset_fixture.h"
#include "game_folder.h"

namespace {

namespace fa = moxtest::assets;

// The hook, and a tweak that spins for the given number of milliseconds of the VM's clock.
const char kBase[] = R"wren(
import "base/native/DB_001" for DBManager
var Hook = DBManager.register_asset_hook("units/hooked", "unit")
Hook.plain_file = "mods/hooked.bin"
class BaseTweaker {
  static tweak(name, ext, text) {
    if (!text.startsWith("spin ")) return text
    var until = System.clock + Num.fromString(text[5..-1]) / 1000
    while (System.clock < until) {}
    return "<spun/>"
  }
}
)wren";

// Prints one line per asset and case: the threads' time and its ratio to the time alone.
const char kMain[] = R"lua(
local THREADS, OPENS, SPIN_MS = 4, 1000, 1000
Engine.parse_xml('start/vm', 'xml', '<a/>')
for _, name in ipairs({'units/bundled', 'units/hooked'}) do
  Engine.open_threads(THREADS, 100, 'unit', name)  -- warm: page cache, first opens
  local opened, _, failed, alone = Engine.open_threads(THREADS, OPENS, 'unit', name)
  assert(opened == THREADS * OPENS and failed == 0, name .. ': opens failed alone')
  local spins = 0
  local opened2, _, failed2, busy = Engine.open_threads(THREADS, OPENS, 'unit', name, function()
    if spins == 0 then Engine.parse_xml('spin/' .. name, 'xml', 'spin ' .. SPIN_MS) end
    spins = spins + 1
  end)
  assert(opened2 == THREADS * OPENS and failed2 == 0, name .. ': opens failed while tweaking')
  print(string.format('RESULT %s alone %.2f ms, while tweaking %.2f ms: ratio %.2f',
                      name, alone * 1000, busy * 1000, busy / alone))
end
T.done()
Engine.quit(0)
)lua";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  moxtest::GameFolder game;
  fa::Manifest manifest;
  manifest.assets.push_back({"units/bundled", "unit", 0, {{"all_1", "bundled bytes"}}});
  manifest.assets.push_back({"units/hooked", "unit", 0, {{"all_1", "bundle copy"}}});
  fa::write_assets(game.path(), manifest);
  game.write("mods/hooked.bin", "hooked bytes");
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", kBase);
  game.write_main(kMain);
  for (int run = 0; run < runs; ++run) {
    const moxtest::RunResult result = moxtest::run_host(game);
    if (result.status != 0) {
      std::fprintf(stderr, "the game failed (%d):\n%s%s", result.status, result.out.c_str(),
                   result.err.c_str());
      return 1;
    }
    for (const std::string& line : moxtest::lines_of(result.out))
      if (line.rfind("RESULT ", 0) == 0) std::printf("run %d: %s\n", run + 1, line.c_str() + 7);
  }
  return 0;
}
