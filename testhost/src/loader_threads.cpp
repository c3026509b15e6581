// Loader threads that parse XML together, released at one moment by a start gate.
#include "loader_threads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "asset_db.h"
#include "xmlparse.h"

namespace engine {

namespace {

// Holds every thread until all have arrived and the gate is opened, so their parses overlap.
class StartGate {
 public:
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }

  void wait_for(int threads) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= threads; });
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Opens the gate and joins every started thread, also when starting one of them failed.
class LoaderThreads {
 public:
  explicit LoaderThreads(StartGate& gate) : gate_(gate) {}
  LoaderThreads(const LoaderThreads&) = delete;
  LoaderThreads& operator=(const LoaderThreads&) = delete;
  ~LoaderThreads() { join(); }

  template <typename Work>
  void start(Work work) { threads_.emplace_back(work); }

  int started() const { return static_cast<int>(threads_.size()); }

  void join() {
    gate_.open();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  StartGate& gate_;
  std::vector<std::thread> threads_;
};

void parse_repeatedly(int count, const std::string& text, std::atomic<std::uint64_t>& mismatched) {
  const unsigned long length = text.size();
  for (int i = 0; i < count; ++i) {
    dsl::Node node;
    dsl::xmlparse::node_from_xml(node, text.c_str(), length);
    // A call that never reached the parser counts as a mismatch too: its text went nowhere.
    const std::optional<std::string> received = dsl::xmlparse::take_received_text();
    if (!received || *received != text) mismatched.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

ParallelParseResult parse_on_loader_threads(int threads, int count, const std::string& text) {
  std::atomic<std::uint64_t> mismatched{0};
  const std::uint64_t calls_before = dsl::xmlparse::calls_reached();
  {
    StartGate gate;
    LoaderThreads loaders(gate);
    for (int i = 0; i < threads; ++i) {
      loaders.start([&] {
        gate.arrive_and_wait();
        parse_repeatedly(count, text, mismatched);
      });
    }
    gate.wait_for(loaders.started());
    loaders.join();
  }
  return {dsl::xmlparse::calls_reached() - calls_before, mismatched.load()};
}

ParallelOpens::ParallelOpens(int threads, int count, std::uint64_t ext, std::uint64_t name)
    : remaining_(threads) {
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([=] { run(i % 5 + 1, count, ext, name); });
}

ParallelOpens::~ParallelOpens() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

ParallelOpenResult ParallelOpens::wait() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return result_;
}

// Any exception of an open is counted, as the engine's loader would log and skip the asset.
void ParallelOpens::run(int first_variant, int count, std::uint64_t ext, std::uint64_t name) {
  ParallelOpenResult mine;
  for (int i = 0; i < count; ++i) {
    const int variant = (first_variant - 1 + i) % 5 + 1;
    try {
      dsl::Archive archive = open_asset(variant, ext, name);
      if (!archive.is_open()) continue;
      ++mine.opened;
      ++mine.contents[read_all(archive)];
    } catch (...) {
      ++mine.failed;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  result_.opened += mine.opened;
  result_.failed += mine.failed;
  for (const auto& [content, times] : mine.contents) result_.contents[content] += times;
  remaining_.fetch_sub(1);
}

}  // namespace engine
