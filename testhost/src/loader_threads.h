// The engine's asset loader threads, here reduced to what the XML path needs: several threads
// parsing at once, as the engine does while it streams assets in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

struct ParallelParseResult {
  std::uint64_t calls_reached = 0;  // parser calls that reached node_from_xml's body
  std::uint64_t mismatched = 0;     // calls whose parser received a text other than the one sent
  std::map<std::string, std::uint64_t> received;  // each text the parser received -> times
};

// `threads` loader threads, released together, each calling node_from_xml `count` times with
// `text`. Before each parse a thread records the asset being loaded: `names[0]` and `ext` for
// even parses, `names[1]` and `ext` for odd ones (the record is shared by all threads, as the
// engine's is).
class ParallelParses {
 public:
  ParallelParses(int threads, int count, const std::string& text, const std::uint64_t names[2],
                 std::uint64_t ext);
  ~ParallelParses();
  ParallelParses(const ParallelParses&) = delete;
  ParallelParses& operator=(const ParallelParses&) = delete;

  // Whether every thread has done all of its parses.
  bool finished() const { return remaining_.load() == 0; }
  // Joins the threads and returns what their parses received.
  ParallelParseResult wait();

 private:
  void run(int count, std::uint64_t name0, std::uint64_t name1, std::uint64_t ext);
  void join();

  const std::string text_;
  const std::uint64_t calls_before_;
  std::atomic<int> remaining_;
  std::mutex mutex_;
  ParallelParseResult result_;
  std::vector<std::thread> threads_;
  // The start gate, freed only after the threads are joined: a thread that has passed it may
  // still be inside its condition variable's wait when the constructor returns.
  std::shared_ptr<void> gate_;
};

struct ParallelOpenResult {
  std::uint64_t opened = 0;  // opens that gave an open archive
  std::uint64_t failed = 0;  // opens that ended in an exception
  std::map<std::string, std::uint64_t> contents;  // each content the open archives held
  double seconds = 0;  // from the start of the threads to the end of the last one's opens
};

// `threads` loader threads, started at construction, each opening (ext, name) `count` times
// through the try_open variants in turn (1 to 5, each thread starting at another one).
class ParallelOpens {
 public:
  ParallelOpens(int threads, int count, std::uint64_t ext, std::uint64_t name);
  ~ParallelOpens();
  ParallelOpens(const ParallelOpens&) = delete;
  ParallelOpens& operator=(const ParallelOpens&) = delete;

  // Whether every thread has done all of its opens.
  bool finished() const { return remaining_.load() == 0; }
  // Joins the threads and returns what their opens gave.
  ParallelOpenResult wait();

 private:
  void run(int first_variant, int count, std::uint64_t ext, std::uint64_t name);

  std::atomic<int> remaining_;
  std::mutex mutex_;
  ParallelOpenResult result_;
  const std::chrono::steady_clock::time_point started_;
  std::vector<std::thread> threads_;
};

}  // namespace engine
