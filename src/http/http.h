// HTTP(S) transfers for mods: every request's libcurl transfer carried by one transfer thread
// (or, with a libcurl too old for that, by a thread of its own), with progress and the
// finished transfer handed to the game thread through the event queues.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/joinable_threads.h"

namespace vldhook {

struct CurlLibrary;
struct HTTPItem;
class TransferThread;

// Called on the game thread with the finished transfer.
using HTTPCompletionConsumer = void (*)(HTTPItem& item);
// Called on the game thread with (requester context, bytes received, bytes expected in total).
using HTTPProgressConsumer = void (*)(void* context, int64_t received, int64_t total);

// One request and its result. Owned by one party at a time: the requester, the manager, the
// thread carrying its transfer, the item queue, and finally the completion delivery, which
// releases it.
struct HTTPItem {
  HTTPCompletionConsumer call = nullptr;
  HTTPProgressConsumer progress = nullptr;  // none: no progress is reported
  std::string url;
  std::string body;                                 // every chunk received, binary-safe
  std::map<std::string, std::string> headers;       // first value of each name wins
  int transferResult = 0;                           // libcurl's result code, 0 = success
  std::string error;                                // libcurl's reason when the transfer failed
  int64_t httpStatusCode = 0;                       // 0 when no response arrived
  // Whatever the requester needs back in its consumers. Shared so that a progress
  // notification that outlives its item (delivered in a later frame than the completion)
  // can see that the request is over instead of reaching freed memory.
  std::shared_ptr<void> data;
  int64_t byteprogress = 0;                         // highest count notified so far
  int64_t bytetotal = 0;                            // total at that notification
};

// Payload of the progress queue.
struct HTTPProgressNotification {
  HTTPProgressConsumer progress = nullptr;
  std::weak_ptr<void> data;  // the item's requester context; expired once the item is released
  int64_t received = 0;
  int64_t total = 0;
};

// Starts transfers and keeps the threads that carry them until they are joined.
class HTTPManager {
 public:
  // The one manager; the first call loads and initialises libcurl ("CURL_INITD"). Without
  // libcurl every transfer fails with CURLE_FAILED_INIT.
  static HTTPManager* GetSingleton();

  HTTPManager(const HTTPManager&) = delete;
  HTTPManager& operator=(const HTTPManager&) = delete;

  // Starts the transfer of `item`: hands it to the transfer thread (started if none runs), or
  // without one to a new thread. Game thread only; throws std::system_error, with nothing
  // started, when no thread can be made.
  void LaunchHTTPRequest(std::unique_ptr<HTTPItem> item);
  // Joins the threads whose transfers have all ended. Game thread only.
  void ReapFinishedThreads();
  // Threads started and not joined yet. Game thread only.
  size_t ThreadCount() const;

 private:
  HTTPManager();
  // Logs "CURL CLOSED", waits for every transfer still queued or running and joins its
  // thread, then cleans up libcurl.
  ~HTTPManager();
  // Makes the transfer thread's state; without it (libcurl older than 7.68, no multi handle)
  // requests fall back to a thread each.
  void StartTransferThread();

  const CurlLibrary* curl_ = nullptr;  // null when libcurl could not be loaded
  std::unique_ptr<TransferThread> transfers_;  // null: a thread per request
  JoinableThreads threads_;                    // the threads of single requests
};

// Body of a single request's thread: runs the transfer with `curl` (null: it fails at once),
// marks its end, posts the item to the item queue.
void launch_thread_http(std::unique_ptr<HTTPItem> item, const CurlLibrary* curl,
                        const JobEnd& end);

// Consumers of the two HTTP queues.
void run_http_event(std::unique_ptr<HTTPItem> item);
void run_http_progress_event(std::unique_ptr<HTTPProgressNotification> notification);

}  // namespace vldhook
