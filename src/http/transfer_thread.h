// The transfer thread: one thread carries every HTTP transfer at once through libcurl's multi
// interface, so that starting a request costs the game thread a queue push instead of a thread.
// It runs while any transfer is queued or running and ends with the last one, which keeps an
// idle game free of it; the next request starts it again.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vldhook {

struct CurlLibrary;
struct CurlMultiLibrary;
struct HTTPItem;

class TransferThread {
 public:
  // Transfers running at once; later requests wait their turn in request order. Bounded so that
  // thousands of requests neither run the process out of descriptors nor open thousands of
  // connections to one server.
  static constexpr size_t kMaxRunning = 256;

  // Makes the multi handle (the thread starts with the first request); throws
  // std::runtime_error when libcurl cannot make one.
  TransferThread(const CurlLibrary& easy, const CurlMultiLibrary& multi);
  // Waits for every transfer still queued or running, then frees the multi handle.
  ~TransferThread();
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  // Queues `item`'s transfer, starting the thread when none runs. Game thread only; throws
  // std::system_error, with nothing queued, when no thread can be made.
  void Add(std::unique_ptr<HTTPItem> item);
  // Joins the thread once it has ended. Game thread only.
  void ReapIfEnded();
  // 1 while the thread runs or waits to be joined, else 0. Game thread only.
  size_t ThreadCount() const { return thread_.joinable() ? 1 : 0; }

 private:
  struct Transfer;

  // The thread's body: starts queued transfers, drives them, posts each finished one.
  void Run();
  // Moves queued items into running transfers, up to kMaxRunning; an item whose transfer
  // cannot be set up finishes at once, failed.
  void StartQueued();
  // Takes every transfer libcurl reports done into finished_.
  void CollectFinished();
  // Posts finished_ in the order the transfers ended; true when the thread is to end, which
  // it decides under the same lock as that posting (see Run).
  bool PostFinished();

  const CurlLibrary& easy_;
  const CurlMultiLibrary& multi_;
  CURLM* handle_ = nullptr;

  std::mutex mutex_;  // guards queued_ and running_
  std::deque<std::unique_ptr<HTTPItem>> queued_;
  bool running_ = false;  // the thread still takes queued items
  // Set with running_ going false, read without the lock: every delivery asks whether there
  // is a thread to join, and must not wait while the thread posts a batch under the lock.
  std::atomic<bool> ended_{false};

  // The thread's own.
  size_t active_ = 0;  // transfers added to the multi handle
  std::vector<std::unique_ptr<HTTPItem>> finished_;

  std::thread thread_;  // game thread only
};

}  // namespace vldhook
