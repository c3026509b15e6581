// Cost of the loader's symbol lookup in a game-sized .symtab: mapping the executable with the
// one walk that finds every name the loader needs, the lookups of start-up and of the Lua API
// entry points after it, and a name outside that list (a walk of its own), which is not there.
#include <elf.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "elf_utils.h"
#include "host_symbols.h"

namespace {

using mox::bench::HostName;

// Close to the real names, so every comparison runs past the shared "_ZN3dsl" prefix.
constexpr const char* kAbsentName = "_ZN3dsl8xmlparse13node_from_xmlERNS_4NodeEPKcm";

struct SymtabShape {
  size_t entries = 0;
  size_t locals = 0;  // locals come first; the looked-up globals follow all of them
};

// The shape of this executable's .symtab, read with the system's ELF structures.
SymtabShape own_symtab_shape() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  Elf64_Ehdr header{};
  in.read(reinterpret_cast<char*>(&header), sizeof header);
  std::vector<Elf64_Shdr> sections(in ? header.e_shnum : 0);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  in.read(reinterpret_cast<char*>(sections.data()),
          static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  if (!in) return {};
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_SYMTAB && section.sh_entsize != 0)
      return {section.sh_size / section.sh_entsize, section.sh_info};
  }
  return {};
}

// The first name that does not resolve to its own definition, or null when all do.
const char* first_wrong_lookup(const std::vector<HostName>& names) {
  for (const HostName& host : names) {
    if (mox::elf_utils::find_sym(host.name) != host.address) return host.name;
  }
  return nullptr;
}

void time_lookups(benchmark::State& state, const std::vector<HostName>& names) {
  if (const char* wrong = first_wrong_lookup(names)) {
    state.SkipWithError((std::string("wrong address for ") + wrong).c_str());
    return;
  }
  for (auto _ : state) {
    for (const HostName& host : names) benchmark::DoNotOptimize(mox::elf_utils::find_sym(host.name));
  }
  state.counters["lookups"] = static_cast<double>(names.size());
  state.counters["per_lookup"] = benchmark::Counter(
      static_cast<double>(names.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The first call is timed in main; this repeats it, from a file in the page cache: mapping
// the executable and the one walk of .symtab for every name the loader needs.
void BM_Init(benchmark::State& state) {
  for (auto _ : state) mox::elf_utils::init();
  mox::elf_utils::init();  // leaves the loader's names found for the benchmarks below
}

// The same without the walk: mapping the executable and finding its sections.
void BM_MapOnly(benchmark::State& state) {
  for (auto _ : state) mox::elf_utils::init(std::vector<const char*>{});
  mox::elf_utils::init();
}

void BM_StartupLookups(benchmark::State& state) {
  time_lookups(state, mox::bench::startup_lookups());
}

void BM_LuaApiLookups(benchmark::State& state) {
  time_lookups(state, mox::bench::lua_api_lookups());
}

void BM_AbsentName(benchmark::State& state) {
  if (mox::elf_utils::find_sym(kAbsentName) != nullptr) {
    state.SkipWithError("the absent name was found");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mox::elf_utils::find_sym(kAbsentName));
}

BENCHMARK(BM_Init)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupLookups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaApiLookups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AbsentName)->Unit(benchmark::kMillisecond);

// Maps the executable and finds the loader's names as the loader does at start-up, once, and
// returns the milliseconds taken.
double first_init_ms() {
  const auto start = std::chrono::steady_clock::now();
  mox::elf_utils::init();
  const std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - start;
  return taken.count();
}

}  // namespace

int main(int argc, char** argv) {
  const double init_ms = first_init_ms();
  const SymtabShape shape = own_symtab_shape();
  benchmark::AddCustomContext("first_init_ms", std::to_string(init_ms));
  benchmark::AddCustomContext("symtab_entries", std::to_string(shape.entries));
  benchmark::AddCustomContext("symtab_locals", std::to_string(shape.locals));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
