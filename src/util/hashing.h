// Background hashing for mods: jobs wait in a queue for a small pool of hashing threads, and
// each result goes to the game thread through the hash-result queue as soon as it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "util/joinable_threads.h"

struct lua_State;

namespace vldhook::Util {

struct HashInfo;

// Computes a digest (lowercase hex) of what `path` names; throws when it cannot be read.
using HashWorker = std::string (*)(const std::string& path);
// Called on the game thread with the finished job.
using HashResultFunction = void (*)(const HashInfo& job);

// One job and its result; each thread works on its own copy.
struct HashInfo {
  lua_State* state = nullptr;
  uint64_t generation = 0;  // of the state, when it asked
  int ref = 0;  // registry reference of the Lua callback
  std::string path;
  HashWorker worker = nullptr;
  HashResultFunction result = nullptr;
  std::string digest;  // empty when the worker failed
  std::string error;   // why the worker failed; empty on success
};

// Owns the queue of jobs and the hashing threads: at most kMaxThreads hash at once, each taking
// the next queued job until none is left, then ending. Ended threads are joined as their last
// results arrive, the rest when the process ends.
class AsyncHashManager {
 public:
  // Hashing reads whole trees: a few threads keep the disk and the cores busy, more would only
  // make them compete, and a thousand jobs must not make a thousand threads.
  static constexpr size_t kMaxThreads = 4;

  // The one manager, created on first use.
  static AsyncHashManager* GetSingleton();

  AsyncHashManager(const AsyncHashManager&) = delete;
  AsyncHashManager& operator=(const AsyncHashManager&) = delete;

  // Queues `job`, starting a hashing thread when fewer than kMaxThreads run. Game thread only; throws std::system_error, with nothing queued, when no
  // thread runs and none can be made.
  void Start(const HashInfo& job);
  // Joins the threads that have ended. Game thread only.
  void ReapFinishedThreads() { threads_.ReapEnded(); }
  // Threads started and not joined yet. Game thread only.
  size_t ThreadCount() const { return threads_.Count(); }

 private:
  AsyncHashManager();
  ~AsyncHashManager() = default;  // waits for every queued job: the threads run until none is left

  // Body of a hashing thread: hashes queued jobs and posts each result until the queue is
  // empty, then marks its end.
  void Work(const JobEnd& end);

  std::mutex mutex_;  // guards queued_ and working_
  std::deque<HashInfo> queued_;
  size_t working_ = 0;  // threads that have not decided to end
  JoinableThreads threads_;  // game thread only
};

// Hashes `path` with `worker` in the background; `result` later receives the job on the game
// thread, during a drain of the event queues.
void RunAsyncHash(lua_State* state, int ref, const std::string& path, HashWorker worker,
                  HashResultFunction result, uint64_t generation = 0);

}  // namespace vldhook::Util
