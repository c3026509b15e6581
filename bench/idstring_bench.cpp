// Throughput of the idstring hash in GB/s: over one 64 MiB buffer, and over asset-name-sized
// texts (40 bytes, as most of a game's names). The C++ library's std::hash of the same bytes
// runs alongside as the yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/idstring_hash.h"

namespace {

const std::string& bytes() {
  static const std::string text = [] {
    std::string t(64u << 20, '\0');
    std::mt19937_64 random(18);
    for (char& c : t) c = static_cast<char>('a' + random() % 26);
    return t;
  }();
  return text;
}

void set_counters(benchmark::State& state, size_t length) {
  state.counters["GB_per_s"] = benchmark::Counter(
      static_cast<double>(length) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

// range(0): bytes per hash. Each iteration hashes consecutive slices of the big buffer, so a
// short text is not the same cached line each time.
void BM_Idstring(benchmark::State& state) {
  const std::string& text = bytes();
  const auto length = static_cast<size_t>(state.range(0));
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + length > text.size()) offset = 0;
    benchmark::DoNotOptimize(vldhook::idstring_hash(text.data() + offset, length));
    offset += length;
  }
  set_counters(state, length);
}
BENCHMARK(BM_Idstring)->Arg(40)->Arg(64 << 20);

void BM_StdHash(benchmark::State& state) {
  const std::string& text = bytes();
  const auto length = static_cast<size_t>(state.range(0));
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + length > text.size()) offset = 0;
    const std::string_view slice(text.data() + offset, length);
    benchmark::DoNotOptimize(std::hash<std::string_view>{}(slice));
    offset += length;
  }
  set_counters(state, length);
}
BENCHMARK(BM_StdHash)->Arg(40)->Arg(64 << 20);

}  // namespace

BENCHMARK_MAIN();
