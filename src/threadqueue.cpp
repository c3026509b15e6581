// The event-queue master, and the loader's four queues created at library load in their
// fixed drain order.
#include "threadqueue.h"

#include "http/http.h"
#include "luautil/LuaAsyncIO.h"
#include "util/hashing.h"

namespace vldhook {

EventQueueMaster* EventQueueMaster::GetSingleton() {
  static EventQueueMaster master;
  return &master;
}

void EventQueueMaster::registerQueue(IEventQueue* queue) { queues_.push_back(queue); }

void EventQueueMaster::ProcessEvents() {
  for (IEventQueue* queue : queues_) queue->ProcessEvents();
}

namespace {

// One unit creates all four, so the drain order cannot depend on the link order of the units
// that post to them: within a frame, HTTP progress comes before HTTP completions, those before
// IO completions, those before hash results. Created before any producer thread can exist,
// and destroyed after the managers that join those threads.
const EventQueueRuntimeRegisterer<std::unique_ptr<HTTPProgressNotification>> http_progress_queue;
const EventQueueRuntimeRegisterer<std::unique_ptr<HTTPItem>> http_item_queue;
const EventQueueRuntimeRegisterer<IOCompletion> io_completion_queue;
const EventQueueRuntimeRegisterer<Util::HashInfo> hash_result_queue;

}  // namespace

}  // namespace vldhook
