// Background hashing for mods: each job hashes on a thread of its own and hands its result to
// the game thread through the hash-result queue.
#pragma once

#include <cstdint>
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

// Owns the hashing threads: finished ones are joined as their results arrive, the rest when
// the process ends.
class AsyncHashManager {
 public:
  // The one manager, created on first use.
  static AsyncHashManager* GetSingleton();

  AsyncHashManager(const AsyncHashManager&) = delete;
  AsyncHashManager& operator=(const AsyncHashManager&) = delete;

  // Starts `job` on a new thread. Game thread only; throws std::system_error when no thread
  // can be made.
  void Start(const HashInfo& job);
  // Joins the threads whose job has posted its result. Game thread only.
  void ReapFinishedThreads() { threads_.ReapEnded(); }
  // Threads started and not joined yet. Game thread only.
  size_t ThreadCount() const { return threads_.Count(); }

 private:
  AsyncHashManager();
  ~AsyncHashManager() = default;  // joins every thread still there

  JoinableThreads threads_;
};

// Hashes `path` with `worker` in the background; `result` later receives the job on the game
// thread, during a drain of the event queues.
void RunAsyncHash(lua_State* state, int ref, const std::string& path, HashWorker worker,
                  HashResultFunction result, uint64_t generation = 0);

}  // namespace vldhook::Util
