// Writes the demo game's asset bundles (assets/ of the folder given), so the demo shows mods
// reading engine assets the way they do in the real game.
#include <cstdio>

#include "asset_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <game folder>\n", argv[0]);
    return 2;
  }
  moxtest::assets::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  manifest.assets = {
      {"settings/difficulty", "xml", 0, {{"all_1", "<difficulty level='normal'/>"}}},
      {"strings/menu", "strings", 1, {{"all_1", "Start game"}}},
      {"strings/menu", "strings", 2, {{"all_1", "Spiel starten"}}},
  };
  moxtest::assets::write_assets(argv[1], manifest);
  return 0;
}
