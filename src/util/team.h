// Threads for the start-up's parallel work. A Team runs one function in parts side by side, with
// a meeting point between its phases (the symbol table walk, the bundle index build, the first
// touch of its large arrays); a SideTask runs one function beside the caller's own work (the
// executable read while the index is built, the index sorted while its files are filled in).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vldhook::Util {

// Up to `wanted` threads, the caller among them, running one function side by side, with a
// meeting point between its phases. Never more than the machine has cores; fewer when no more
// threads can be had.
class Team {
 public:
  explicit Team(size_t wanted) {
    wanted = std::min<size_t>(wanted, std::max(1u, std::thread::hardware_concurrency()));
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

// `work` on a thread of its own, started by the constructor, while the caller goes on. finish()
// waits for it, or runs it there and then when no thread could be had; the destructor only
// waits, so a way out that skips finish() never runs the work late.
class SideTask {
 public:
  explicit SideTask(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread(work_);
    } catch (const std::system_error&) {
    }
  }
  ~SideTask() {
    if (thread_.joinable()) thread_.join();
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (work_) {
      std::exchange(work_, nullptr)();
    }
  }

 private:
  std::function<void()> work_;
  std::thread thread_;
};

}  // namespace vldhook::Util
