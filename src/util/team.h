// A few threads, the caller among them, running one function side by side, with a meeting
// point between its phases: the start-up's parallel work (the symbol table walk, the bundle
// index build, the first touch of its large arrays) is cut into parts this way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vldhook::Util {

// Up to `wanted` threads, the caller among them, running one function side by side, with a
// meeting point between its phases. Fewer take part when no more threads can be had.
class Team {
 public:
  explicit Team(size_t wanted) {
    members_.reserve(wanted);
    for (size_t part = 1; part < wanted; ++part) {
      try {
        members_.emplace_back([this, part] {
          if (const std::function<void(size_t)>* work = wait_for_work()) (*work)(part);
        });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Team() {
    publish(nullptr);  // members still waiting for work end without any
    for (std::thread& member : members_) member.join();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  size_t size() const { return members_.size() + 1; }

  // Runs `work(part)` for every part 0 .. size() - 1, part 0 on the calling thread; returns
  // once every part has ended. Once only; `work` must not throw.
  void run(const std::function<void(size_t)>& work) {
    publish(&work);
    work(0);
    for (std::thread& member : members_) member.join();
    members_.clear();
  }

  // Waits until every part has come here.
  void meet() {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t round = round_;
    if (++arrived_ == size()) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return round_ != round; });
  }

 private:
  void publish(const std::function<void(size_t)>* work) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (published_) return;
    published_ = true;
    work_ = work;
    changed_.notify_all();
  }
  const std::function<void(size_t)>* wait_for_work() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return published_; });
    return work_;
  }

  std::vector<std::thread> members_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool published_ = false;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t arrived_ = 0, round_ = 0;
};

}  // namespace vldhook::Util
