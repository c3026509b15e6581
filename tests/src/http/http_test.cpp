// HTTPManager against the tests' own local server: what a finished transfer carries, when
// progress is reported, many transfers at once and the order they are delivered in, thread
// reaping, and the wait for transfers at process exit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "http/http.h"
#include "http/transfer_thread.h"
#include "local_http_server.h"
#include "threadqueue.h"

using vldhook::EventQueue;
using vldhook::EventQueueMaster;
using vldhook::HTTPItem;
using vldhook::HTTPManager;
using vldhook::HTTPProgressNotification;

namespace {

struct Finished {
  int tag = 0;
  std::string url, body;
  std::map<std::string, std::string> headers;
  int result = -1;
  int64_t status = -1;
  std::string error;
};

struct Progress {
  int tag = 0;
  int64_t received = 0, total = 0;
  size_t finished_before = 0;  // completions delivered before this report
};

// Consumers are plain functions, so what they see goes into these.
std::vector<Finished> finished;
std::vector<Progress> progress;
bool any_delivered = false;  // trivially destructible: still readable during exit

void record_finished(HTTPItem& item) {
  any_delivered = true;
  finished.push_back(Finished{*static_cast<int*>(item.data.get()), item.url, item.body,
                              item.headers, item.transferResult, item.httpStatusCode,
                              item.error});
}

// The context is the pointer held in the request's data, so the tag is read from it just as on
// completion.
void record_progress(void* context, int64_t received, int64_t total) {
  progress.push_back(Progress{*static_cast<int*>(context), received, total, finished.size()});
}

// Ownership of the item passes to the manager. Without progress the function pointer stays null,
// and no reports are expected for that request.
void launch(const std::string& url, int tag, bool with_progress) {
  auto item = std::make_unique<HTTPItem>();
  item->call = record_finished;
  item->progress = with_progress ? record_progress : nullptr;
  item->url = url;
  item->data = std::make_shared<int>(tag);
  HTTPManager::GetSingleton()->LaunchHTTPRequest(std::move(item));
}

// Drains the queues, as the game's frames do, until `count` transfers have been delivered.
void drain_until_finished(size_t count) {
  // The deadline turns a transfer that never ends into a failed test and not a hung one.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (finished.size() < count && std::chrono::steady_clock::now() < give_up) {
    EventQueueMaster::GetSingleton()->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // ASSERT leaves only this helper; the calling test goes on with whatever has arrived. Comparing
  // for equality also catches a completion delivered twice.
  ASSERT_EQ(finished.size(), count) << "transfers did not finish";
}

class HttpTest : public ::testing::Test {
 protected:
  // Only the vectors are reset. any_delivered is left alone: the one test that reads it does so in
  // a freshly started child process, where it is still false.
  void SetUp() override {
    finished.clear();
    progress.clear();
  }
  moxtest::LocalHttpServer server;
};

TEST_F(HttpTest, FinishedTransfersCarryStatusBodyAndHeaders) {
  struct Case {
    std::string url;
    int64_t status;
    std::string body;
    // Whether libcurl finished the transfer, whatever the status: true for the 404 page, false for
    // the refused certificate and the closed port.
    bool transfer_ok;
    std::map<std::string, std::string> headers;  // expected among the headers
    std::vector<std::string> absent;
  };
  // The redirect row shows which value wins: "final page" has 10 bytes, yet Content-Length is "5",
  // from the first response. In the raw headers a value may itself contain ": ", so "X-Inner"
  // keeps "a: b", while a line without a space after the colon is expected under neither spelling.
  // The body with zero bytes is given its length of 6, since a plain literal would end at the
  // first zero.
  const std::vector<Case> cases = {
      {server.url("/single"), 200, "0123456789", true, {{"Content-Length", "10"}}, {}},
      {server.url("/missing"), 404, "no such page", true, {}, {}},
      // Both responses' headers; the first response's value where a name repeats.
      {server.url("/redirect"), 200, "final page", true,
       {{"X-Shared", "first"}, {"X-First", "one"}, {"X-Second", "two"}, {"Location", "/final"},
        {"Content-Length", "5"}}, {}},
      {server.url("/zeros"), 200, std::string("a\0b\0\0c", 6), true, {}, {}},
      {server.url("/empty"), 200, "", true, {{"Content-Length", "0"}}, {}},
      {server.url("/raw-headers"), 200, "raw", true,
       {{"X-Empty", "\r\n"}, {"X-One", "a"}, {"X-Inner", "a: b"}}, {"X-Nospace", "X-Nospace:b"}},
      {server.url("/agent"), 200, "Obrix", true, {}, {}},
      // Nobody trusts the test certificate: verification is on.
      {server.tls_url("/single"), 0, "", false, {}, {}},
      {server.closed_url(), 0, "", false, {}, {}},
  };
  // The index serves as the tag and leads back to the row below.
  for (size_t i = 0; i < cases.size(); ++i) launch(cases[i].url, static_cast<int>(i), false);
  drain_until_finished(cases.size());
  for (const Finished& got : finished) {
    const Case& want = cases[static_cast<size_t>(got.tag)];
    SCOPED_TRACE(want.url);
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.result == 0, want.transfer_ok) << "libcurl result " << got.result;
    for (const auto& [name, value] : want.headers) {
      // An assertion, because at() would throw on a missing name.
      ASSERT_TRUE(got.headers.count(name)) << name;
      EXPECT_EQ(got.headers.at(name), value) << name;
    }
    for (const std::string& name : want.absent) EXPECT_FALSE(got.headers.count(name)) << name;
  }
  EXPECT_TRUE(progress.empty());
}

// A server that redirects for ever must not hold a request thread (and the exit that joins
// it) for thousands of round trips: 50 redirects are followed, the 51st fails the transfer.
TEST_F(HttpTest, RedirectsAreFollowedFiftyTimesAtMost) {
  struct Case {
    std::string path;
    bool transfer_ok;
    int64_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/hops?n=50", true, 200, "arrived"},
      {"/hops?n=51", false, 302, ""},
      {"/loop", false, 302, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    launch(server.url(cases[i].path), static_cast<int>(i), false);
  drain_until_finished(cases.size());
  for (const Finished& got : finished) {
    const Case& want = cases[static_cast<size_t>(got.tag)];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.result == 0, want.transfer_ok) << "libcurl result " << got.result;
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
    if (want.transfer_ok) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_EQ(got.result, CURLE_TOO_MANY_REDIRECTS);
      EXPECT_NE(got.error.find("(50) redirects"), std::string::npos) << got.error;
    }
  }
}

// Three bodies, of which only the first may report. The chunked one announces no total, and the
// short one arrives whole, so its only report would be the final one, which is left to the
// completion.
TEST_F(HttpTest, ProgressOnlyForAnnouncedSizesAndNeverTheFinalByte) {
  launch(server.url("/progress"), 1, true);
  launch(server.url("/chunked"), 2, true);  // no size announced
  launch(server.url("/single"), 3, true);   // the whole body at once
  drain_until_finished(3);
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(progress.empty());
  int64_t last = 0;
  for (const Progress& report : progress) {
    EXPECT_EQ(report.tag, 1);
    EXPECT_EQ(report.total, 65536);
    EXPECT_GT(report.received, last);
    EXPECT_LT(report.received, report.total);
    last = report.received;
  }
  for (const Finished& got : finished) {
    const size_t want = got.tag == 1 ? 65536 : got.tag == 2 ? 18 : 10;
    EXPECT_EQ(got.body.size(), want) << got.url;
  }
}

TEST_F(HttpTest, ProgressReportsOfAReleasedRequestAreDropped) {
  auto live = std::make_shared<int>(7);
  // The temporary shared_ptr is the only owner and dies at the end of this statement, so the
  // pointer has expired before the report is queued.
  std::weak_ptr<int> gone = std::make_shared<int>(8);
  for (std::weak_ptr<void> data : {std::weak_ptr<void>(live), std::weak_ptr<void>(gone)}) {
    auto report = std::make_unique<HTTPProgressNotification>();
    report->progress = record_progress;
    report->data = data;
    report->received = 1;
    report->total = 2;
    // Reports are queued by hand, which gives a released request without having to time a real
    // transfer.
    EventQueue<std::unique_ptr<HTTPProgressNotification>>::GetSingleton()->AddToQueue(
        vldhook::run_http_progress_event, std::move(report));
  }
  EventQueueMaster::GetSingleton()->ProcessEvents();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].tag, 7);
}

// Hundreds of transfers at once: each is made once and delivered once.
TEST_F(HttpTest, HundredsOfRequestsAtOnceAreEachMadeAndDeliveredOnce) {
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) launch(server.url("/tally?key=many"), i, false);
  drain_until_finished(kRequests);
  // Later frames deliver nothing more.
  for (int frame = 0; frame < 20; ++frame) {
    EventQueueMaster::GetSingleton()->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(finished.size(), static_cast<size_t>(kRequests));
  std::set<int> tags;
  std::set<std::string> numbers;  // the server numbers its responses
  for (const Finished& got : finished) {
    EXPECT_EQ(got.status, 200);
    tags.insert(got.tag);
    numbers.insert(got.body);
  }
  EXPECT_EQ(tags.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(server.get("/served?key=many"), std::to_string(kRequests));
}

// Started slowest first: each reply is delivered as its transfer ends, so the fastest, started
// last, comes first, and no slow reply holds up a quicker one.
TEST_F(HttpTest, TransfersAreDeliveredAsTheyEndAndASlowOneHoldsUpNoOther) {
  const std::vector<int> delays = {1500, 1000, 500, 0};
  for (size_t i = 0; i < delays.size(); ++i)
    launch(server.url("/slow?ms=" + std::to_string(delays[i])), static_cast<int>(i), false);
  drain_until_finished(delays.size());
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(finished[i].tag, static_cast<int>(delays.size() - 1 - i)) << "delivery " << i;
    EXPECT_EQ(finished[i].body, "slow");
  }
}

TEST_F(HttpTest, ThreadsOfFinishedTransfersAreJoined) {
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) launch(server.url("/single"), i, false);
  // Nothing has been drained yet, so the launched threads still count.
  EXPECT_GT(HTTPManager::GetSingleton()->ThreadCount(), 0u);
  drain_until_finished(kRequests);
  // Zero is expected as soon as the last completion is delivered; no further ProcessEvents() call
  // runs in between.
  EXPECT_EQ(HTTPManager::GetSingleton()->ThreadCount(), 0u);
}

// Reports on standard error whether the item was released without its completion running.
struct ReleaseWitness {
  // Runs when the last reference to the item's data goes. Standard error is used because that is
  // the stream EXPECT_EXIT matches against.
  ~ReleaseWitness() {
    std::fputs(any_delivered ? "delivered\n" : "released undelivered\n", stderr);
  }
};

void exit_with_transfer_running(const std::string& url) {
  auto item = std::make_unique<HTTPItem>();
  item->call = record_finished;
  item->url = url;
  item->data = std::make_shared<ReleaseWitness>();
  HTTPManager::GetSingleton()->LaunchHTTPRequest(std::move(item));
  // std::exit doesn't unwind the stack but does destroy static objects, and the item has already
  // been moved away, so the witness can only be released through the manager.
  std::exit(0);
}

TEST_F(HttpTest, ExitJoinsRunningTransfersAndReleasesTheirItems) {
  // This style runs the test program again for the child, where a bare fork would copy only the
  // calling thread of a process that has used several. The 500 ms answer keeps the transfer
  // running when the child exits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A thread object destroyed unjoined would end the process with std::terminate.
  EXPECT_EXIT(exit_with_transfer_running(server.url("/slow?ms=500")),
              ::testing::ExitedWithCode(0), "released undelivered");
}

const moxtest::LocalHttpServer* exit_server = nullptr;

void report_served() {
  std::fprintf(stderr, "served %s\n", exit_server->get("/served?key=exit").c_str());
}

// More requests than run at once, then exit: the queued ones are made too before the process
// ends.
void exit_with_transfers_queued(const moxtest::LocalHttpServer& server, size_t requests) {
  exit_server = &server;
  // Registered before the manager exists, so it runs after the manager's wait.
  std::atexit(report_served);
  for (size_t i = 0; i < requests; ++i)
    launch(server.url("/tally?key=exit&ms=200"), static_cast<int>(i), false);
  std::exit(0);
}

TEST_F(HttpTest, ExitWaitsForEveryTransferRunningOrQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t requests = vldhook::TransferThread::kMaxRunning + 44;
  EXPECT_EXIT(exit_with_transfers_queued(server, requests), ::testing::ExitedWithCode(0),
              "served " + std::to_string(requests) + "\n");
}

}  // namespace
