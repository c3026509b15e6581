// What background work costs the game thread: starting one HTTP request or one background
// hash while 10, 1,000 or 100,000 others are pending, and delivering one finished result, the
// consumer's callback aside. Not a test: never run by CTest.
//
// usage: background_start_bench [pending counts (default 10 1000 100000)]
// Each count is measured three times in a row; the first round also pays for first use (the
// manager, libcurl, the queues' first allocations).
//
// A request is started as dohttpreq starts it after reading its arguments
// (HTTPManager::LaunchHTTPRequest), a hash as file.FileHash with a callback does
// (Util::RunAsyncHash). The pending requests go to a socket on 127.0.0.1 that listens but never
// accepts, so they wait until it closes; the pending hashes to a worker that waits for a gate.
// Once the starts are timed the socket closes (or the gate opens), every transfer or job ends,
// and the results are drained as frames would, about every 16 ms, with a callback that only
// counts: the drain time over the results delivered is the cost of one delivery.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "threadqueue.h"
#include "util/hashing.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration taken) {
  return std::chrono::duration<double, std::micro>(taken).count();
}

// Median and mean of the samples, in microseconds.
struct Summary {
  double median = 0, mean = 0;
};
Summary summarise(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.median = samples[samples.size() / 2];
  for (double sample : samples) summary.mean += sample;
  summary.mean /= static_cast<double>(samples.size());
  return summary;
}

// One line of figures for `kind` (http or hash): the starts' median and mean, the delivery.
void print_figures(const char* kind, size_t pending, const std::vector<double>& starts,
                   double delivery, size_t total) {
  const Summary start = summarise(starts);
  std::printf("%s %zu pending: start median %.3f us, mean %.3f us (%zu starts); delivery "
              "%.3f us per result (%zu results)\n",
              kind, pending, start.median, start.mean, starts.size(), delivery, total);
  std::fflush(stdout);
}

// The starts timed at each pending count: enough to see a spread, few enough not to change
// the count much.
size_t timed_starts(size_t pending) { return std::clamp<size_t>(pending / 10, 10, 1000); }

size_t delivered = 0;

// Drains the queues about once a frame until `total` results have been delivered; returns
// the drain time per result. Frames that find nothing are not counted: an idle drain is
// measured on its own (event_queue_bench's BM_DrainEmpty).
double drain_per_result(size_t total) {
  Clock::duration draining{};
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  while (delivered < total && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    const size_t before = delivered;
    const auto start = Clock::now();
    vldhook::EventQueueMaster::GetSingleton()->ProcessEvents();
    if (delivered > before) draining += Clock::now() - start;
  }
  if (delivered < total) {
    std::fprintf(stderr, "only %zu of %zu results arrived\n", delivered, total);
    std::exit(1);
  }
  return microseconds(draining) / static_cast<double>(total);
}

// --- HTTP ------------------------------------------------------------------------------------

void count_http(vldhook::HTTPItem&) { ++delivered; }

// A port on 127.0.0.1 that takes connections into its backlog and never answers them.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 4096) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("silent server");
      std::exit(1);
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mods/update.json";
  }
  ~SilentServer() { Close(); }
  // Ends every waiting transfer: the connections are reset, new ones refused.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

void start_request(const std::string& url) {
  auto item = std::make_unique<vldhook::HTTPItem>();
  item->call = count_http;
  item->url = url;
  item->data = std::make_shared<int>(0);
  vldhook::HTTPManager::GetSingleton()->LaunchHTTPRequest(std::move(item));
}

void bench_http(size_t pending) {
  SilentServer server;
  delivered = 0;
  for (size_t i = 0; i < pending; ++i) start_request(server.url());
  std::vector<double> starts;
  for (size_t i = 0, count = timed_starts(pending); i < count; ++i) {
    const auto start = Clock::now();
    start_request(server.url());
    starts.push_back(microseconds(Clock::now() - start));
  }
  const size_t total = pending + starts.size();
  server.Close();
  const double delivery = drain_per_result(total);
  print_figures("http", pending, starts, delivery, total);
}

// --- Hashing ---------------------------------------------------------------------------------

std::mutex gate_mutex;
std::condition_variable gate_opened;
bool gate_open = false;

// Hashes nothing: waits for the gate, so that the jobs stay pending while starts are timed.
std::string gated_hash(const std::string&) {
  std::unique_lock<std::mutex> lock(gate_mutex);
  gate_opened.wait(lock, [] { return gate_open; });
  return std::string(64, 'a');
}

void count_hash(const vldhook::Util::HashInfo&) { ++delivered; }

void start_hash() {
  vldhook::Util::RunAsyncHash(nullptr, 1, "mods/some_mod/", gated_hash, count_hash);
}

void bench_hash(size_t pending) {
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = false;
  }
  delivered = 0;
  for (size_t i = 0; i < pending; ++i) start_hash();
  std::vector<double> starts;
  for (size_t i = 0, count = timed_starts(pending); i < count; ++i) {
    const auto start = Clock::now();
    start_hash();
    starts.push_back(microseconds(Clock::now() - start));
  }
  const size_t total = pending + starts.size();
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    gate_open = true;
  }
  gate_opened.notify_all();
  const double delivery = drain_per_result(total);
  print_figures("hash", pending, starts, delivery, total);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {10, 1000, 100000};
  for (size_t pending : counts)
    for (int round = 0; round < 3; ++round) bench_http(pending);
  for (size_t pending : counts)
    for (int round = 0; round < 3; ++round) bench_hash(pending);
  return 0;
}
