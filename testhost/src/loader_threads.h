// The engine's asset loader threads, here reduced to what the XML path needs: several threads
// parsing at once, as the engine does while it streams assets in.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

struct ParallelParseResult {
  std::uint64_t calls_reached;  // parser calls that reached node_from_xml's body
  std::uint64_t mismatched;     // calls whose parser received a text other than the one sent
};

// Starts `threads` loader threads that, released together, each call node_from_xml `count`
// times with `text`, and waits for them all.
ParallelParseResult parse_on_loader_threads(int threads, int count, const std::string& text);

struct ParallelOpenResult {
  std::uint64_t opened = 0;  // opens that gave an open archive
  std::uint64_t failed = 0;  // opens that ended in an exception
  std::map<std::string, std::uint64_t> contents;  // each content the open archives held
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
  std::vector<std::thread> threads_;
};

}  // namespace engine
