// Cost of the per-frame drain of the loader's event queues: with nothing pending, and with
// 10,000 pending items in one queue. Not a test: never run by CTest.
#include <benchmark/benchmark.h>

#include <string>

#include "threadqueue.h"
#include "util/hashing.h"

namespace {

using vldhook::EventQueue;
using vldhook::EventQueueMaster;
using vldhook::Util::HashInfo;

int delivered = 0;
void count(HashInfo job) { delivered += static_cast<int>(job.path.size() > 0); }

// A frame in which no background work has finished: one lock and unlock per queue.
void BM_DrainEmpty(benchmark::State& state) {
  for (auto _ : state) EventQueueMaster::GetSingleton()->ProcessEvents();
}
BENCHMARK(BM_DrainEmpty);

// 10,000 hash results waiting (each a payload with a path and a digest, as the hashing threads
// post them); the consumer only counts, so this is the queue's own cost per frame.
void BM_DrainPending(benchmark::State& state) {
  const auto items = static_cast<int>(state.range(0));
  HashInfo job;
  job.path = "mods/some_mod/";
  job.digest = std::string(64, 'a');
  auto* queue = EventQueue<HashInfo>::GetSingleton();
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < items; ++i) queue->AddToQueue(count, job);
    state.ResumeTiming();
    EventQueueMaster::GetSingleton()->ProcessEvents();
  }
  benchmark::DoNotOptimize(delivered);
  state.counters["items"] = items;
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(items) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DrainPending)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
