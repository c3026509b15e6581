// The HTTP manager, the libcurl callbacks of a transfer, and the consumers that deliver
// progress and finished transfers on the game thread.
#include "http/http.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "http/curl_library.h"
#include "http/transfer.h"
#include "http/transfer_thread.h"
#include "threadqueue.h"
#include "util/logging.h"

using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;

namespace vldhook {

namespace {

using ProgressQueue = EventQueue<std::unique_ptr<HTTPProgressNotification>>;
using ItemQueue = EventQueue<std::unique_ptr<HTTPItem>>;

ProgressQueue* GetHTTPProgressNotificationQueue() { return ProgressQueue::GetSingleton(); }
ItemQueue* GetHTTPItemQueue() { return ItemQueue::GetSingleton(); }

// Returning anything but the full size aborts the transfer, which is what an allocation
// failure must do: an exception may not cross libcurl's C frames.
size_t write_http_header(char* buffer, size_t size, size_t count, void* userdata) {
  const size_t length = size * count;
  try {
    std::string line(buffer, length);
    const size_t separator = line.find(": ");
    // Status lines and the empty line that ends a header block carry no ": ".
    if (separator == std::string::npos) return length;
    std::string value = line.substr(separator + 2);
    if (value.size() > 2 && value.compare(value.size() - 2, 2, "\r\n") == 0)
      value.resize(value.size() - 2);
    // emplace keeps an existing entry: the earliest response of a redirect chain wins.
    static_cast<HTTPItem*>(userdata)->headers.emplace(line.substr(0, separator), std::move(value));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

size_t write_http_data(char* buffer, size_t size, size_t count, void* userdata) {
  const size_t length = size * count;
  try {
    static_cast<HTTPItem*>(userdata)->body.append(buffer, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

// Reports only when the server announced a size, never for the final byte, and at most once
// per increase of the received count. The transfer always goes on.
int http_progress_call(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                       curl_off_t) {
  auto* item = static_cast<HTTPItem*>(userdata);
  if (!item->progress || dltotal == 0 || dlnow == 0 || dlnow == dltotal) return 0;
  if (dlnow <= item->byteprogress) return 0;
  item->byteprogress = dlnow;
  item->bytetotal = dltotal;
  try {
    auto notification = std::make_unique<HTTPProgressNotification>();
    notification->progress = item->progress;
    notification->data = item->data;
    notification->received = dlnow;
    notification->total = dltotal;
    GetHTTPProgressNotificationQueue()->AddToQueue(run_http_progress_event,
                                                   std::move(notification));
  } catch (const std::bad_alloc&) {
    // A lost progress report is harmless; the completion still arrives.
  }
  return 0;
}

// Only HTTP and HTTPS, for the request and for every redirect: a server must not be able to
// send a transfer on to ftp:// or further. The text form is the current option, the bit mask
// the one a libcurl older than 7.85 knows; false when neither is accepted.
bool limit_protocols(const CurlLibrary& api, CURL* curl) {
  bool limited = true;
  // The masks are deprecated, but they are all that a libcurl before 7.85 offers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const struct {
    CURLoption text, mask;
  } options[] = {{CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS},
                 {CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS}};
#pragma GCC diagnostic pop
  for (const auto& option : options) {
    if (api.easy_setopt(curl, option.text, "http,https") == CURLE_OK) continue;
    limited = limited && api.easy_setopt(curl, option.mask, static_cast<long>(
                                             CURLPROTO_HTTP | CURLPROTO_HTTPS)) == CURLE_OK;
  }
  return limited;
}

// Redirects a transfer follows before it fails.
constexpr long kMaxRedirects = 50;

}  // namespace

// TLS peer and host-name verification keep libcurl's defaults, which are on.
void set_transfer_options(const CurlLibrary& api, CURL* curl, HTTPItem& item, char* error) {
  api.easy_setopt(curl, CURLOPT_URL, item.url.c_str());
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Redirects are followed only where they are known to stay within HTTP and HTTPS.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, limit_protocols(api, curl) ? 1L : 0L);
  // Unbounded by default: a server that redirects to itself would be followed some 1,500 times,
  // until libcurl's cap on the headers of a transfer. The 51st redirect now fails the transfer
  // with "Maximum (50) redirects followed", 50 being what the curl command line allows too.
  api.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  api.easy_setopt(curl, CURLOPT_TIMEOUT, 900L);
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  api.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1000L);
  api.easy_setopt(curl, CURLOPT_USERAGENT, "Obrix");
  if (item.progress) {
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, http_progress_call);
    api.easy_setopt(curl, CURLOPT_XFERINFODATA, &item);
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_http_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &item);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_http_data);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &item);
}

void finish_transfer(const CurlLibrary& api, CURL* curl, HTTPItem& item, CURLcode result,
                     const char* error) {
  item.transferResult = result;
  // The buffer says most (which host, which port); the code's text covers the rest.
  item.error = result == CURLE_OK ? "" : error[0] ? error : api.easy_strerror(result);
  // libcurl's text gives the count, not the condition a mod author searches for.
  if (result == CURLE_TOO_MANY_REDIRECTS) item.error = "too many redirects: " + item.error;
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  item.httpStatusCode = status;
}

void fail_transfer(const CurlLibrary* api, HTTPItem& item) {
  item.transferResult = CURLE_FAILED_INIT;
  // Why is in the log already, from when the manager tried to load it.
  item.error = api ? api->easy_strerror(CURLE_FAILED_INIT) : "libcurl is not loaded";
}

void post_finished_transfer(std::unique_ptr<HTTPItem> item) {
  GetHTTPItemQueue()->AddToQueue(run_http_event, std::move(item));
}

namespace {

// One transfer with the easy interface, on the calling thread.
void perform_transfer(const CurlLibrary* api, HTTPItem& item) {
  fail_transfer(api, item);
  if (!api) return;
  CurlHandle curl(api->easy_init(), CurlEasyCleanup{api->easy_cleanup});
  if (!curl) return;
  char error[CURL_ERROR_SIZE] = {};
  set_transfer_options(*api, curl.get(), item, error);
  finish_transfer(*api, curl.get(), item, api->easy_perform(curl.get()), error);
}

}  // namespace

HTTPManager* HTTPManager::GetSingleton() {
  static HTTPManager manager;
  return &manager;
}

HTTPManager::HTTPManager() {
  std::string error;
  curl_ = LoadCurlLibrary(error);
  if (curl_) {
    curl_->global_init(CURL_GLOBAL_ALL);
    StartTransferThread();
  } else {
    VLD_LOG(LT_ERROR, error << "; HTTP requests will fail");
  }
  VLD_LOG(LT_LOG, "CURL_INITD");
}

void HTTPManager::StartTransferThread() {
  std::string error;
  const CurlMultiLibrary* multi = LoadCurlMultiLibrary(error);
  try {
    if (!multi) throw std::runtime_error(error);
    transfers_ = std::make_unique<TransferThread>(*curl_, *multi);
  } catch (const std::exception& failure) {
    // Requests still work, at the old cost of a thread each.
    VLD_LOG(LT_LOG, failure.what() << "; each HTTP request runs on a thread of its own");
  }
}

HTTPManager::~HTTPManager() {
  VLD_LOG(LT_LOG, "CURL CLOSED");
  // libcurl may only be cleaned up once no transfer can touch it any more.
  transfers_.reset();
  threads_.JoinAll();
  if (curl_) curl_->global_cleanup();
}

void HTTPManager::LaunchHTTPRequest(std::unique_ptr<HTTPItem> item) {
  if (transfers_) {
    transfers_->Add(std::move(item));
    return;
  }
  threads_.ReapEnded();
  threads_.Start([item = std::move(item), curl = curl_](const JobEnd& end) mutable {
    launch_thread_http(std::move(item), curl, end);
  });
}

void HTTPManager::ReapFinishedThreads() {
  if (transfers_) transfers_->ReapIfEnded();
  threads_.ReapEnded();
}

size_t HTTPManager::ThreadCount() const {
  return threads_.Count() + (transfers_ ? transfers_->ThreadCount() : 0);
}

void launch_thread_http(std::unique_ptr<HTTPItem> item, const CurlLibrary* curl,
                        const JobEnd& end) {
  perform_transfer(curl, *item);
  end.mark();
  post_finished_transfer(std::move(item));
}

void run_http_event(std::unique_ptr<HTTPItem> item) {
  // The transfer that carried the item has ended: reaping here keeps finished threads from
  // piling up however many requests a session makes.
  HTTPManager::GetSingleton()->ReapFinishedThreads();
  if (item->call) item->call(*item);
}

void run_http_progress_event(std::unique_ptr<HTTPProgressNotification> notification) {
  // Progress posted just before the completion may reach a drain after it; by then the
  // request is over and the report is dropped.
  std::shared_ptr<void> data = notification->data.lock();
  if (data && notification->progress)
    notification->progress(data.get(), notification->received, notification->total);
}

}  // namespace vldhook
