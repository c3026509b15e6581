/*
 * Builds a manifest of exactly kGameFiles entries in memory, has the asset fixture write it to
 * disk, and returns one hashed key per distinct name for later lookups.
 */
#include "game_assets.h"

#include <cstdio>

#include "asset_fixture.h"

namespace fa = moxtest::assets;

namespace mox::bench {

namespace {

constexpr int kAllBundles = 10;
constexpr int kInAllBundles = 50000;  // the rest is spread over the packages

}  // namespace

std::string package_name(int index) {
  char name[17];
  // 16 digits and the terminator fill the 17 bytes: index 999 gives 00000000000053e7.
  std::snprintf(name, sizeof name, "%016x", 0x5000 + index);
  return name;
}

std::vector<idfile> write_game_assets(const std::string& folder) {
  std::vector<idfile> keys;
  fa::Manifest manifest;
  manifest.languages = {{"english", 1}, {"german", 2}};
  for (int i = 0; static_cast<int>(manifest.assets.size()) < kGameFiles; ++i) {
    const std::string name = "units/pack" + std::to_string(i % 97) + "/asset_" + std::to_string(i);
    const std::string ext = i % 3 == 0 ? "texture" : i % 3 == 1 ? "unit" : "model";
    keys.emplace_back(fa::idstring(name), fa::idstring(ext));
    const uint32_t languages = i % 5 == 0 ? 2u : 0u;
    // Five names make seven entries, so 178,570 names give 249,998; the next has room for
    // languages 0 and 1 only, and this second size check stops it there.
    for (uint32_t language = 0;
         language <= languages && static_cast<int>(manifest.assets.size()) < kGameFiles;
         ++language) {
      const int n = static_cast<int>(manifest.assets.size());
      // Entry 49,999 goes to all_9 and entry 50,000 to package 0; each package ends up with 200
      // entries.
      const std::string bundle = n < kInAllBundles ? "all_" + std::to_string(n % kAllBundles)
                                                   : package_name(n % kGamePackages);
      manifest.assets.push_back({name, ext, language, {{bundle, std::string(16, 'x')}}});
    }
  }
  fa::write_assets(folder, manifest);
  return keys;
}

}  // namespace mox::bench
