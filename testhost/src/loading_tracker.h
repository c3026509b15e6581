// dsl::LoadingTracker: the idstrings of the asset the engine is loading. The loader reads both
// words (plain 64-bit loads) at every XML parse, possibly on loader threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dsl {

class LoadingTracker {
 public:
  static std::uint64_t _db_name;
  static std::uint64_t _db_type;

  // Records the asset about to be parsed: the idstrings of its name and its extension.
  static void track(const char* name, std::size_t name_length, const char* ext,
                    std::size_t ext_length);
};

}  // namespace dsl
