// A game-sized asset folder for the benchmarks: 250,000 files (every fifth name also in
// english and german), the first 50,000 spread over 10 bundles named in all_h.bundle, the
// rest over 1,000 package headers; 16 bytes of content each.
#pragma once

#include <string>
#include <vector>

#include "util/idstring_hash.h"

namespace mox::bench {

constexpr int kGameFiles = 250000;
constexpr int kGamePackages = 1000;

// The name of package `index` (16 hex digits), as in its header's name.
std::string package_name(int index);

// Writes `folder`/assets/ and returns the (name, ext) of every distinct asset.
std::vector<idfile> write_game_assets(const std::string& folder);

}  // namespace mox::bench
