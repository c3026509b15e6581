// One frame's drain of the loader's event queues with 10,000 results of each of the four kinds
// pending (hash results, IO completions, HTTP completions, HTTP progress), against the least a
// delivery has to do: the same consumers called over the same payloads held in a plain vector.
// Posting is not timed.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"
#include "luautil/LuaAsyncIO.h"
#include "threadqueue.h"
#include "util/hashing.h"

namespace {

using vldhook::EventQueue;
using vldhook::EventQueueMaster;
using vldhook::HTTPItem;
using vldhook::HTTPProgressNotification;
using vldhook::IOCompletion;
using vldhook::Util::HashInfo;

// Running sum fed by all four consumers, directly or through the IO completion's lambda, and
// passed to DoNotOptimize so that their work has a visible result. It is never reset and is not a
// count of items: a hash result adds 64, an HTTP item 200, an IO completion or a progress note 1.
long delivered = 0;
void on_hash(HashInfo job) { delivered += static_cast<long>(job.digest.size()); }
void on_io(IOCompletion job) { job.completion(); }
void on_http(std::unique_ptr<HTTPItem> item) { delivered += item->httpStatusCode; }
void on_progress(std::unique_ptr<HTTPProgressNotification> note) { delivered += note->received; }

HashInfo hash_payload() {
  HashInfo job;
  job.path = "mods/some_mod/";
  // Long enough that common std::string implementations keep it on the heap, so each hash payload
  // owns an allocation.
  job.digest = std::string(64, 'a');
  return job;
}
IOCompletion io_payload() { return IOCompletion{nullptr, 0, [] { ++delivered; }}; }
std::unique_ptr<HTTPItem> http_payload() {
  auto item = std::make_unique<HTTPItem>();
  item->url = "https://example.invalid/mods/update.json";
  item->body = std::string(256, 'x');
  item->httpStatusCode = 200;
  return item;
}
std::unique_ptr<HTTPProgressNotification> progress_payload() {
  auto note = std::make_unique<HTTPProgressNotification>();
  note->received = 1;
  note->total = 2;
  return note;
}

void set_counters(benchmark::State& state, int items) {
  state.counters["items"] = items * 4;
  // An inverted rate is the time per item: with items = 10000 an iteration stands for 40,000
  // deliveries, so 4 ms per iteration shows as 100 ns.
  state.counters["per_item"] = benchmark::Counter(
      4.0 * items * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DrainEachKind(benchmark::State& state) {
  const auto items = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < items; ++i) {
      // The kinds are posted in turn, in the order in which BM_PlainDelivery fills its vectors, so
      // both benchmarks allocate their payloads in a similar sequence.
      EventQueue<HashInfo>::GetSingleton()->AddToQueue(on_hash, hash_payload());
      EventQueue<IOCompletion>::GetSingleton()->AddToQueue(on_io, io_payload());
      EventQueue<std::unique_ptr<HTTPItem>>::GetSingleton()->AddToQueue(on_http, http_payload());
      EventQueue<std::unique_ptr<HTTPProgressNotification>>::GetSingleton()->AddToQueue(
          on_progress, progress_payload());
    }
    state.ResumeTiming();
    EventQueueMaster::GetSingleton()->ProcessEvents();
  }
  benchmark::DoNotOptimize(delivered);
  set_counters(state, items);
}
BENCHMARK(BM_DrainEachKind)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The yardstick: each payload moved into its consumer from a vector, no lock, no queue.
template <typename T>
void deliver_all(std::vector<std::pair<void (*)(T), T>>& items) {
  // The consumers take their argument by value, so the move builds the parameter and the payload
  // is destroyed with it, inside the timed part.
  for (auto& item : items) item.first(std::move(item.second));
  // Needed before the next refill: the pairs now hold moved-from payloads, and delivering them
  // again would make on_http and on_progress dereference null pointers. The vector keeps its
  // capacity.
  items.clear();
}

// Runs with the same Arg and the same set_counters as BM_DrainEachKind, so the two per_item values
// compare directly.
void BM_PlainDelivery(benchmark::State& state) {
  const auto items = static_cast<int>(state.range(0));
  std::vector<std::pair<void (*)(HashInfo), HashInfo>> hashes;
  std::vector<std::pair<void (*)(IOCompletion), IOCompletion>> ios;
  std::vector<std::pair<void (*)(std::unique_ptr<HTTPItem>), std::unique_ptr<HTTPItem>>> https;
  std::vector<std::pair<void (*)(std::unique_ptr<HTTPProgressNotification>),
                        std::unique_ptr<HTTPProgressNotification>>>
      notes;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < items; ++i) {
      hashes.emplace_back(on_hash, hash_payload());
      ios.emplace_back(on_io, io_payload());
      https.emplace_back(on_http, http_payload());
      notes.emplace_back(on_progress, progress_payload());
    }
    state.ResumeTiming();
    deliver_all(hashes);
    deliver_all(ios);
    deliver_all(https);
    deliver_all(notes);
  }
  benchmark::DoNotOptimize(delivered);
  set_counters(state, items);
}
BENCHMARK(BM_PlainDelivery)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
