// The detour mechanism alone, without any of the loader's work: a call of a function through a
// detour that takes itself out and calls the function again (as every loader detour does), in
// the thread-safe mode and in the classic one, against the plain call. The counter
// protection_changes is the library's own count of mprotect calls, per call.
#include <benchmark/benchmark.h>

#include <atomic>

#include "code_memory.h"
#include "subhook.h"

namespace {

std::atomic<long> g_calls{0};
std::atomic<long> g_sum{0};
subhook::Hook* g_hook = nullptr;

// Opens with RIP-relative locked adds, 14 bytes and more before its ret, so both modes take it.
__attribute__((noinline)) int Target(int x) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  g_sum.fetch_add(x, std::memory_order_relaxed);
  return x + 1;
}

int Detour(int x) {
  subhook::ScopedHookRemove guard(g_hook);
  return Target(x);
}

// Called through a volatile pointer, so the compiler neither inlines nor folds the calls.
int (*volatile g_target)(int) = Target;

void Calls(benchmark::State& state) {
  const uint64_t before = subhook::ProtectionChanges();
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x = g_target(x));
  const double changes = static_cast<double>(subhook::ProtectionChanges() - before);
  state.counters["protection_changes"] =
      benchmark::Counter(changes, benchmark::Counter::kAvgIterations);
}

void Detoured(benchmark::State& state, subhook::HookOptions options) {
  subhook::Hook hook;
  g_hook = &hook;
  if (!hook.Install(reinterpret_cast<void*>(Target), reinterpret_cast<void*>(Detour), options)) {
    state.SkipWithError(hook.GetError().c_str());
    return;
  }
  Calls(state);
}

void BM_Direct(benchmark::State& state) { Calls(state); }

void BM_ThreadSafeDetour(benchmark::State& state) {
  Detoured(state, subhook::HookOption64BitJump | subhook::HookOptionThreadSafe);
}

void BM_ClassicDetour(benchmark::State& state) {
  Detoured(state, subhook::HookOption64BitJump);
}

}  // namespace

BENCHMARK(BM_Direct);
BENCHMARK(BM_ThreadSafeDetour);
BENCHMARK(BM_ClassicDetour);
BENCHMARK_MAIN();
