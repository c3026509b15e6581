// Typed queues that carry results from background threads to the game thread, and the master
// that drains every queue once per frame in the order the queues were registered.
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vldhook {

// One queue as the master sees it.
class IEventQueue {
 public:
  virtual ~IEventQueue() = default;
  // Delivers every item pending at the start of the call. Game thread only.
  virtual void ProcessEvents() = 0;
};

// The registered queues, in registration order. Unlocked: queues register only while the
// library loads, before any producer thread exists.
class EventQueueMaster {
 public:
  // The one master, created on first use.
  static EventQueueMaster* GetSingleton();

  EventQueueMaster(const EventQueueMaster&) = delete;
  EventQueueMaster& operator=(const EventQueueMaster&) = delete;

  // Appends `queue` to the drain order; the master does not own it.
  void registerQueue(IEventQueue* queue);
  // Drains every registered queue in registration order. Game thread only.
  void ProcessEvents();

 private:
  EventQueueMaster() = default;
  std::vector<IEventQueue*> queues_;
};

// The queue of payloads of type T (which may be move-only), each with the plain function that
// consumes it on the game thread.
template <typename T>
class EventQueue final : public IEventQueue {
 public:
  using Consumer = void (*)(T);

  struct EventItem {
    Consumer consumer;
    T payload;
    // Hands the payload over: the consumer owns it from now on.
    void operator()() { consumer(std::move(payload)); }
  };

  // The one queue for T, created and registered with the master on first use.
  static EventQueue* GetSingleton() {
    static EventQueue queue;
    return &queue;
  }

  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends one item; any thread. Delivery waits for the next drain.
  void AddToQueue(Consumer consumer, T payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(EventItem{consumer, std::move(payload)});
  }

  void ProcessEvents() override {
    // Most frames find nothing: one lock and no allocation (an empty deque still allocates).
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) return;
    }
    // The lock covers only taking the batch: consumers run unlocked, so they may post to any
    // queue (this one included) and a slow Lua callback never stalls a producer. What they
    // post waits for the next drain.
    std::deque<EventItem> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(pending_);
    }
    for (EventItem& item : batch) item();
  }

 private:
  EventQueue() { EventQueueMaster::GetSingleton()->registerQueue(this); }
  // Items still pending when the process ends are released undelivered with the queue.
  ~EventQueue() override = default;

  std::deque<EventItem> pending_;
  std::mutex mutex_;
};

// Creates T's queue when constructed; a static instance fixes the queue's place in the drain
// order at library load.
template <typename T>
struct EventQueueRuntimeRegisterer {
  EventQueueRuntimeRegisterer() { EventQueue<T>::GetSingleton(); }
};

}  // namespace vldhook
