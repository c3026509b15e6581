// Loader threads that parse XML together, released at one moment by a start gate.
#include "loader_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "asset_db.h"
#include "loading_tracker.h"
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

}  // namespace

ParallelParses::ParallelParses(int threads, int count, const std::string& text,
                               const std::uint64_t names[2], std::uint64_t ext)
    : text_(text), calls_before_(dsl::xmlparse::calls_reached()), remaining_(threads) {
  // Started behind a gate, so that every thread's parses overlap with the others'.
  auto gate = std::make_shared<StartGate>();
  const std::uint64_t name0 = names[0], name1 = names[1];
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([=] {
      gate->arrive_and_wait();
      run(count, name0, name1, ext);
    });
  }
  gate->wait_for(threads);
  gate->open();
  gate_ = gate;
}

ParallelParses::~ParallelParses() { join(); }

void ParallelParses::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

ParallelParseResult ParallelParses::wait() {
  join();
  result_.calls_reached = dsl::xmlparse::calls_reached() - calls_before_;
  return result_;
}

void ParallelParses::run(int count, std::uint64_t name0, std::uint64_t name1, std::uint64_t ext) {
  const unsigned long length = text_.size();
  ParallelParseResult mine;
  for (int i = 0; i < count; ++i) {
    dsl::LoadingTracker::_db_name = i % 2 == 0 ? name0 : name1;
    dsl::LoadingTracker::_db_type = ext;
    dsl::Node node;
    dsl::xmlparse::node_from_xml(node, text_.c_str(), length);
    // A call that never reached the parser counts as a mismatch too: its text went nowhere.
    const std::optional<std::string> received = dsl::xmlparse::take_received_text();
    if (!received || *received != text_) ++mine.mismatched;
    if (received) ++mine.received[*received];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  result_.mismatched += mine.mismatched;
  for (const auto& [text, times] : mine.received) result_.received[text] += times;
  --remaining_;
}

ParallelOpens::ParallelOpens(int threads, int count, std::uint64_t ext, std::uint64_t name)
    : remaining_(threads), started_(std::chrono::steady_clock::now()) {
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
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  result_.seconds = std::max(result_.seconds, took.count());
  remaining_.fetch_sub(1);
}

}  // namespace engine
