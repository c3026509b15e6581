// Fuzz target of a transfer's libcurl callbacks (header, write and progress), reached through
// launch_thread_http with a stand-in for libcurl that plays a reply read from the input:
//   op 0: a header line (1 length byte, then the line), as libcurl hands them over, one a call
//   op 1: a body chunk (2 length bytes, then the bytes)
//   op 2: a progress call (total and received, 2 bytes each)
//   op 3: the end: result code and status code (1 byte each)
// The finished item and the progress notifications are drained from the event queues as the
// game thread would. The oracle is the transfer model: headers split at the first ": ", one
// trailing CRLF dropped from values longer than 2 bytes, the first value of a name kept; the
// body is every chunk in order; a notification for each rise of the received count strictly
// between 0 and a total that is not 0.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/curl_library.h"
#include "http/http.h"
#include "threadqueue.h"

using vldhook::HTTPItem;
using vldhook::HTTPProgressNotification;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint32_t byte() { return at < size ? data[at++] : 0; }
  uint32_t word() { return byte() | byte() << 8; }
  std::string bytes(size_t count) {
    if (count > size - at) count = size - at;
    std::string text(reinterpret_cast<const char*>(data + at), count);
    at += count;
    return text;
  }
};

// What the stand-in library was told by set_transfer_options, and the reply it plays.
struct Transfer {
  curl_write_callback header = nullptr;
  void* header_data = nullptr;
  curl_write_callback write = nullptr;
  void* write_data = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* progress_data = nullptr;
  char* error_buffer = nullptr;
  long status = 0;
  Reader* reply = nullptr;
};

Transfer g_transfer;
int g_handle;  // only its address is used

// The model's expectations, filled while the reply is played.
struct Expected {
  std::map<std::string, std::string> headers;
  std::string body;
  std::vector<std::pair<int64_t, int64_t>> progress;
  int64_t highest = 0;
  int result = 0;
  long status = 0;
  bool delivered = false;
};

Expected g_expected;
std::vector<std::pair<int64_t, int64_t>> g_progress_seen;

CURLcode fake_global_init(long) { return CURLE_OK; }
void fake_global_cleanup() {}
CURL* fake_easy_init() { return &g_handle; }
void fake_easy_cleanup(CURL*) {}
const char* fake_strerror(CURLcode) { return "stand-in transfer failure"; }

// The library's own signatures: the option before the variable arguments is an enumeration,
// as in libcurl itself.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
CURLcode fake_setopt(CURL*, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  switch (option) {
    case CURLOPT_HEADERFUNCTION: g_transfer.header = va_arg(args, curl_write_callback); break;
    case CURLOPT_HEADERDATA: g_transfer.header_data = va_arg(args, void*); break;
    case CURLOPT_WRITEFUNCTION: g_transfer.write = va_arg(args, curl_write_callback); break;
    case CURLOPT_WRITEDATA: g_transfer.write_data = va_arg(args, void*); break;
    case CURLOPT_XFERINFOFUNCTION: g_transfer.progress = va_arg(args, curl_xferinfo_callback); break;
    case CURLOPT_XFERINFODATA: g_transfer.progress_data = va_arg(args, void*); break;
    case CURLOPT_ERRORBUFFER: g_transfer.error_buffer = va_arg(args, char*); break;
    default: break;
  }
  va_end(args);
  return CURLE_OK;
}

CURLcode fake_getinfo(CURL*, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  if (info == CURLINFO_RESPONSE_CODE) *va_arg(args, long*) = g_transfer.status;
  va_end(args);
  return CURLE_OK;
}
#pragma clang diagnostic pop

void expect_header(const std::string& line) {
  const size_t separator = line.find(": ");
  if (separator == std::string::npos) return;
  std::string value = line.substr(separator + 2);
  if (value.size() > 2 && value.substr(value.size() - 2) == "\r\n") value.resize(value.size() - 2);
  g_expected.headers.emplace(line.substr(0, separator), value);
}

// Plays the reply as libcurl would, stopping the transfer when a callback refuses its data.
CURLcode play() {
  Reader& reply = *g_transfer.reply;
  while (reply.more()) {
    switch (reply.byte() % 4) {
      case 0: {
        std::string line = reply.bytes(reply.byte());
        expect_header(line);
        if (g_transfer.header(line.data(), 1, line.size(), g_transfer.header_data) != line.size())
          return CURLE_WRITE_ERROR;
        break;
      }
      case 1: {
        std::string chunk = reply.bytes(reply.word());
        g_expected.body += chunk;
        if (g_transfer.write(chunk.data(), 1, chunk.size(), g_transfer.write_data) != chunk.size())
          return CURLE_WRITE_ERROR;
        break;
      }
      case 2: {
        const int64_t total = reply.word();
        const int64_t now = reply.word();
        if (total != 0 && now != 0 && now != total && now > g_expected.highest) {
          g_expected.highest = now;
          g_expected.progress.emplace_back(now, total);
        }
        if (g_transfer.progress && g_transfer.progress(g_transfer.progress_data, total, now, 0, 0) != 0)
          moxfuzz::fail("the progress callback stopped a transfer");
        break;
      }
      default: {
        const auto result = static_cast<CURLcode>(reply.byte() % CURL_LAST);
        g_transfer.status = static_cast<long>(reply.byte()) * 3;
        if (result != CURLE_OK && reply.more() && g_transfer.error_buffer)
          std::snprintf(g_transfer.error_buffer, CURL_ERROR_SIZE, "stand-in error %d", result);
        return result;
      }
    }
  }
  return CURLE_OK;
}

CURLcode fake_perform(CURL*) {
  const CURLcode result = play();
  g_expected.result = result;
  g_expected.status = g_transfer.status;
  return result;
}

const vldhook::CurlLibrary kFakeCurl = {fake_global_init, fake_global_cleanup, fake_easy_init,
                                        fake_setopt,      fake_perform,        fake_getinfo,
                                        fake_easy_cleanup, fake_strerror};

void on_progress(void*, int64_t received, int64_t total) {
  g_progress_seen.emplace_back(received, total);
}

void on_complete(HTTPItem& item) {
  g_expected.delivered = true;
  if (item.headers != g_expected.headers) moxfuzz::fail("the headers differ from the model");
  if (item.body != g_expected.body) moxfuzz::fail("the body differs from its chunks");
  if (item.transferResult != g_expected.result) moxfuzz::fail("the result code changed");
  if (item.httpStatusCode != g_expected.status) moxfuzz::fail("the status code changed");
  if ((item.transferResult == 0) != item.error.empty())
    moxfuzz::fail("an error text does not match the result");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader reply{data, size};
  g_transfer = Transfer{};
  g_transfer.reply = &reply;
  g_expected = Expected{};
  g_progress_seen.clear();

  auto item = std::make_unique<HTTPItem>();
  item->url = "http://fuzz.invalid/";
  item->call = on_complete;
  item->progress = on_progress;
  item->data = std::make_shared<int>(0);
  vldhook::JobEnd end;
  vldhook::launch_thread_http(std::move(item), &kFakeCurl, end);
  if (!end.marked()) moxfuzz::fail("the request thread did not mark its end");
  vldhook::EventQueue<std::unique_ptr<HTTPProgressNotification>>::GetSingleton()->ProcessEvents();
  vldhook::EventQueue<std::unique_ptr<HTTPItem>>::GetSingleton()->ProcessEvents();
  if (!g_expected.delivered) moxfuzz::fail("the finished transfer was not delivered");
  if (g_progress_seen != g_expected.progress) moxfuzz::fail("progress differs from the model");
  return 0;
}
