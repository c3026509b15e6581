// The transfer thread's loop over libcurl's multi interface.
#include "http/transfer_thread.h"

#include <stdexcept>
#include <utility>

#include "http/curl_library.h"
#include "http/http.h"
#include "http/transfer.h"

namespace vldhook {

// One running transfer: the item it fills, its handle and libcurl's reason buffer, together
// so that the handle's private pointer leads back to all three.
struct TransferThread::Transfer {
  std::unique_ptr<HTTPItem> item;
  CurlHandle curl;
  char error[CURL_ERROR_SIZE] = {};
};

namespace {

// How long the thread sleeps at most when nothing happens; libcurl's own timers (connect and
// low-speed limits) wake it earlier, a new request through curl_multi_wakeup at once.
constexpr int kPollMilliseconds = 1000;

}  // namespace

TransferThread::TransferThread(const CurlLibrary& easy, const CurlMultiLibrary& multi)
    : easy_(easy), multi_(multi), handle_(multi.multi_init()) {
  if (!handle_) throw std::runtime_error("libcurl could not make a multi handle");
  // Room for the most one round can finish (every running transfer and as many failed
  // set-ups), so that posting never allocates on the thread.
  finished_.reserve(2 * kMaxRunning);
}

TransferThread::~TransferThread() {
  if (thread_.joinable()) thread_.join();
  multi_.multi_cleanup(handle_);
}

void TransferThread::Add(std::unique_ptr<HTTPItem> item) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(item));
    if (!running_) {
      // An ended thread has posted its last results under this lock and only returns now.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        queued_.pop_back();
        throw;
      }
      running_ = true;
      ended_.store(false, std::memory_order_relaxed);
      return;
    }
  }
  // The thread may be asleep in curl_multi_poll; a wake-up sent before it sleeps still ends
  // its next sleep at once, so none is lost.
  multi_.multi_wakeup(handle_);
}

void TransferThread::ReapIfEnded() {
  if (!ended_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_ && thread_.joinable()) thread_.join();
}

void TransferThread::Run() {
  for (;;) {
    StartQueued();
    int still_running = 0;
    multi_.multi_perform(handle_, &still_running);
    CollectFinished();
    if (PostFinished()) return;
    if (active_ > 0) multi_.multi_poll(handle_, nullptr, 0, kPollMilliseconds, nullptr);
  }
}

void TransferThread::StartQueued() {
  std::deque<std::unique_ptr<HTTPItem>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (active_ + taken.size() < kMaxRunning && !queued_.empty()) {
      taken.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
  }
  for (std::unique_ptr<HTTPItem>& item : taken) {
    auto transfer = std::make_unique<Transfer>();
    transfer->item = std::move(item);
    transfer->curl = CurlHandle(easy_.easy_init(), CurlEasyCleanup{easy_.easy_cleanup});
    if (transfer->curl) {
      set_transfer_options(easy_, transfer->curl.get(), *transfer->item, transfer->error);
      easy_.easy_setopt(transfer->curl.get(), CURLOPT_PRIVATE, transfer.get());
      if (multi_.multi_add_handle(handle_, transfer->curl.get()) == CURLM_OK) {
        // The multi handle holds it now; CollectFinished takes it back.
        transfer.release();
        ++active_;
        continue;
      }
    }
    fail_transfer(&easy_, *transfer->item);
    finished_.push_back(std::move(transfer->item));
  }
}

void TransferThread::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = multi_.multi_info_read(handle_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* curl = message->easy_handle;
    // The message is gone once its handle leaves the multi handle.
    const CURLcode result = message->data.result;
    char* address = nullptr;
    easy_.easy_getinfo(curl, CURLINFO_PRIVATE, &address);
    std::unique_ptr<Transfer> transfer(reinterpret_cast<Transfer*>(address));
    multi_.multi_remove_handle(handle_, curl);
    --active_;
    finish_transfer(easy_, curl, *transfer->item, result, transfer->error);
    finished_.push_back(std::move(transfer->item));
  }
}

bool TransferThread::PostFinished() {
  // Deciding to end and posting the last results happen under one lock: whoever delivers
  // them then finds the thread ended and can join it, and a request added after the decision
  // starts a new thread only once these results are queued, so delivery keeps the order in
  // which transfers ended.
  std::lock_guard<std::mutex> lock(mutex_);
  const bool ending = active_ == 0 && queued_.empty();
  if (ending) {
    running_ = false;
    ended_.store(true, std::memory_order_release);
  }
  for (std::unique_ptr<HTTPItem>& item : finished_) post_finished_transfer(std::move(item));
  finished_.clear();
  return ending;
}

}  // namespace vldhook
