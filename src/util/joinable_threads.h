// The threads of background jobs (HTTP transfers, hashes): never detached, joined once their
// job has ended so that a long session does not pile up finished threads, and all joined at
// the latest when the owner is destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace vldhook {

// Handed to a job: the job marks itself ended once only a quick hand-over of its result is
// left, so that joining it from then on cannot block for long.
class JobEnd {
 public:
  JobEnd() : ended_(std::make_shared<std::atomic<bool>>(false)) {}
  void mark() const { ended_->store(true, std::memory_order_release); }
  bool marked() const { return ended_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Not locked: the owner starts and reaps from one thread (the game thread).
class JoinableThreads {
 public:
  JoinableThreads() = default;
  JoinableThreads(const JoinableThreads&) = delete;
  JoinableThreads& operator=(const JoinableThreads&) = delete;
  // Joins every thread, in start order.
  ~JoinableThreads() { JoinAll(); }

  // Runs `job(end)` on a new thread; the job must call end.mark() before it hands over its
  // result. Throws std::system_error, with nothing started, when no thread can be made.
  template <typename Job>
  void Start(Job&& job) {
    // Room first: a thread that runs but could not be recorded could never be joined.
    if (threads_.size() == threads_.capacity())
      threads_.reserve(std::max<size_t>(8, 2 * threads_.size()));
    JobEnd end;
    threads_.push_back(Entry{end, std::thread(std::forward<Job>(job), end)});
  }

  // Joins the threads whose job has marked its end; keeps the others in start order.
  void ReapEnded() {
    size_t kept = 0;
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (threads_[i].end.marked()) {
        threads_[i].thread.join();
        continue;
      }
      // Never onto itself: move-assigning a running thread object to itself terminates.
      if (kept != i) threads_[kept] = std::move(threads_[i]);
      ++kept;
    }
    threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(kept), threads_.end());
  }

  // Joins every thread, in start order, and forgets them.
  void JoinAll() {
    for (Entry& entry : threads_) entry.thread.join();
    threads_.clear();
  }

  // Threads started and not joined yet.
  size_t Count() const { return threads_.size(); }

 private:
  struct Entry {
    JobEnd end;
    std::thread thread;
  };
  std::vector<Entry> threads_;
};

}  // namespace vldhook
