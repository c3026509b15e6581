// Recode throughput of a 20 MB scriptdata document (parse, then write in the other layout),
// 32-bit to 64-bit and back, in MB/s of input.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

#include "scriptdata/ScriptData.h"

using namespace vldhook::scriptdata;

namespace {

constexpr size_t kTarget = 20 * 1000 * 1000;

// A configuration-like tree: one root table of records that share their key strings and
// metatable name, each with a text, a number, a vector, a quaternion, an idstring and a flag.
class Document {
 public:
  explicit Document(size_t records) {
    for (const char* key : {"name", "value", "position", "rotation", "id", "enabled"})
      keys_.push_back(&own<SString>(key));
    const SString& meta = own<SString>("Record");
    for (size_t i = 0; i < records; ++i) {
      auto& record = own<STable>();
      record.SetMetatable(&meta);
      record.Set(*keys_[0], own<SString>("units/record_" + std::to_string(i)));
      record.Set(*keys_[1], own<SNum>(float(i) * 0.5f));
      record.Set(*keys_[2], own<SVector>(std::array<float, 3>{float(i), 1, 2}));
      record.Set(*keys_[3], own<SQuaternion>(std::array<float, 4>{0, 0, 0, 1}));
      record.Set(*keys_[4], own<SIdstring>(0x9e3779b97f4a7c13ULL * (i + 1)));
      record.Set(*keys_[5], i % 2 ? SBool::STRUE : SBool::SFALSE);
      root_.Set(own<SNum>(float(i)), record);
    }
  }
  const STable& root() const { return root_; }

 private:
  template <class T, class... Args>
  T& own(Args&&... args) {
    items_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return static_cast<T&>(*items_.back());
  }

  std::deque<std::unique_ptr<SItem>> items_;
  std::vector<const SString*> keys_;
  STable root_;
};

// The document in one layout, grown until it is at least 20 MB long in that layout.
std::string build_input(bool is32bit) {
  const size_t probe = 10000;
  const size_t per_record = Document(probe).root().Serialise(is32bit).size() / probe;
  return Document(kTarget / per_record + 1).root().Serialise(is32bit);
}

const std::string& input(bool is32bit) {
  static const std::string in32 = build_input(true), in64 = build_input(false);
  return is32bit ? in32 : in64;
}

void recode(benchmark::State& state, bool from32bit) {
  const std::string& in = input(from32bit);
  size_t out_size = 0;
  for (auto _ : state) {
    ScriptData doc(in.size(), reinterpret_cast<const uint8_t*>(in.data()));
    std::string out = doc.GetRoot()->Serialise(!from32bit);
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
  state.counters["input_MB"] = double(in.size()) / 1e6;
  state.counters["output_MB"] = double(out_size) / 1e6;
  state.counters["MB_per_s"] =
      benchmark::Counter(double(in.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Recode32To64(benchmark::State& state) { recode(state, true); }
void BM_Recode64To32(benchmark::State& state) { recode(state, false); }

}  // namespace

BENCHMARK(BM_Recode32To64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recode64To32)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
