// The event queues: delivery order, posts made during a drain, move-only payloads, concurrent
// producers, the fixed order of the loader's four queues, errors, and release at exit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"
#include "luautil/LuaAsyncIO.h"
#include "threadqueue.h"
#include "util/hashing.h"

using vldhook::EventQueue;
using vldhook::EventQueueMaster;

namespace {

void drain() { EventQueueMaster::GetSingleton()->ProcessEvents(); }

// Each test posts its own payload type, so each gets a queue of its own.
struct Numbered {
  int value;
};
std::vector<int> numbers;

void record_number(Numbered item) {
  numbers.push_back(item.value);
  if (item.value == 2) EventQueue<Numbered>::GetSingleton()->AddToQueue(record_number, {20});
}

TEST(EventQueueTest, DeliversInOrderAndPostsDuringADrainWaitForTheNext) {
  for (int value : {1, 2, 3})
    EventQueue<Numbered>::GetSingleton()->AddToQueue(record_number, {value});
  EXPECT_TRUE(numbers.empty()) << "nothing is delivered before a drain";
  drain();
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  drain();
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 20}));
  drain();
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 20})) << "an empty queue delivers nothing";
}

struct Tracked {
  explicit Tracked(int* alive) : alive_(alive) { ++*alive_; }
  ~Tracked() { --*alive_; }
  int* alive_;
};
int tracked_alive = 0;
int alive_during_consumer = -1;

void consume_tracked(std::unique_ptr<Tracked> payload) {
  alive_during_consumer = payload ? tracked_alive : -1;
}

TEST(EventQueueTest, MoveOnlyPayloadsAreOwnedByTheConsumerAndReleasedAfterIt) {
  auto* queue = EventQueue<std::unique_ptr<Tracked>>::GetSingleton();
  queue->AddToQueue(consume_tracked, std::make_unique<Tracked>(&tracked_alive));
  EXPECT_EQ(tracked_alive, 1);
  drain();
  EXPECT_EQ(alive_during_consumer, 1);
  EXPECT_EQ(tracked_alive, 0);
}

struct Stamp {
  int producer, sequence;
};
std::vector<Stamp> stamps;
void record_stamp(Stamp stamp) { stamps.push_back(stamp); }

TEST(EventQueueTest, ConcurrentProducersDeliverEveryItemOnceInEachProducersOrder) {
  constexpr int kPerProducer = 5000;
  auto produce = [](int producer) {
    for (int i = 0; i < kPerProducer; ++i)
      EventQueue<Stamp>::GetSingleton()->AddToQueue(record_stamp, {producer, i});
  };
  // Queues are created before any producer thread exists, as the loader's are at load time:
  // the master's list is not locked.
  EventQueue<Stamp>::GetSingleton();
  std::thread a(produce, 0), b(produce, 1);
  // Draining while they post: every item arrives in this drain or a later one.
  for (int i = 0; i < 50; ++i) drain();
  a.join();
  b.join();
  drain();
  ASSERT_EQ(stamps.size(), 2u * kPerProducer);
  int next[2] = {0, 0};
  for (const Stamp& stamp : stamps) {
    ASSERT_EQ(stamp.sequence, next[stamp.producer]) << "producer " << stamp.producer;
    ++next[stamp.producer];
  }
}

std::vector<std::string> consumed;
void http_progress_seen(std::unique_ptr<vldhook::HTTPProgressNotification>) {
  consumed.push_back("http progress");
}
void http_item_seen(std::unique_ptr<vldhook::HTTPItem>) { consumed.push_back("http item"); }
void io_seen(vldhook::IOCompletion) { consumed.push_back("io completion"); }
void hash_seen(vldhook::Util::HashInfo) { consumed.push_back("hash result"); }

TEST(EventQueueTest, TheLoadersQueuesDrainInTheirFixedOrder) {
  // Posted in the reverse order; delivered progress, completions, IO, hashes.
  EventQueue<vldhook::Util::HashInfo>::GetSingleton()->AddToQueue(hash_seen, {});
  EventQueue<vldhook::IOCompletion>::GetSingleton()->AddToQueue(io_seen, {});
  EventQueue<std::unique_ptr<vldhook::HTTPItem>>::GetSingleton()->AddToQueue(
      http_item_seen, std::make_unique<vldhook::HTTPItem>());
  EventQueue<std::unique_ptr<vldhook::HTTPProgressNotification>>::GetSingleton()->AddToQueue(
      http_progress_seen, std::make_unique<vldhook::HTTPProgressNotification>());
  drain();
  EXPECT_EQ(consumed, (std::vector<std::string>{"http progress", "http item", "io completion",
                                                "hash result"}));
}

struct Failing {
  bool fail;
};
struct After {};
std::vector<std::string> survivors;
void maybe_fail(Failing item) {
  if (item.fail) throw std::runtime_error("consumer failed");
  survivors.push_back("failing queue");
}
void after_seen(After) { survivors.push_back("later queue"); }

TEST(EventQueueTest, AnEscapingErrorAbandonsTheRestOfThatDrain) {
  EventQueue<Failing>::GetSingleton()->AddToQueue(maybe_fail, {true});
  EventQueue<Failing>::GetSingleton()->AddToQueue(maybe_fail, {false});
  EventQueue<After>::GetSingleton()->AddToQueue(after_seen, {});  // registered after Failing
  EXPECT_THROW(drain(), std::runtime_error);
  EXPECT_TRUE(survivors.empty());
  drain();
  // The rest of the failed batch is gone; the later queue simply waited.
  EXPECT_EQ(survivors, std::vector<std::string>{"later queue"});
}

bool exit_item_consumed = false;
struct ExitWitness {
  ~ExitWitness() {
    std::fputs(exit_item_consumed ? "consumed\n" : "released undelivered\n", stderr);
  }
};
void consume_witness(std::unique_ptr<ExitWitness>) { exit_item_consumed = true; }

void exit_with_an_item_pending() {
  EventQueue<std::unique_ptr<ExitWitness>>::GetSingleton()->AddToQueue(
      consume_witness, std::make_unique<ExitWitness>());
  std::exit(0);
}

TEST(EventQueueTest, ItemsPendingAtExitAreReleasedWithoutTheirConsumer) {
  EXPECT_EXIT(exit_with_an_item_pending(), ::testing::ExitedWithCode(0), "released undelivered");
}

}  // namespace
