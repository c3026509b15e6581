// The pool of hashing threads and the delivery of their results on the game thread.
#include "util/hashing.h"

#include <exception>
#include <utility>

#include "threadqueue.h"
#include "util/crypto_library.h"

namespace vldhook::Util {

namespace {

EventQueue<HashInfo>* GetHashResultQueue() { return EventQueue<HashInfo>::GetSingleton(); }

// Consumer of the hash-result queue.
void done(HashInfo job) {
  AsyncHashManager::GetSingleton()->ReapFinishedThreads();
  job.result(job);
}

// A file that cannot be read is a result like any other: the failure travels to the callback
// instead of ending the process.
void hash(HashInfo& job) {
  try {
    job.digest = job.worker(job.path);
  } catch (const std::exception& failure) {
    job.digest.clear();
    job.error = failure.what();
    if (job.error.empty()) job.error = "the path could not be hashed";
  }
}

}  // namespace

AsyncHashManager* AsyncHashManager::GetSingleton() {
  static AsyncHashManager manager;
  return &manager;
}

AsyncHashManager::AsyncHashManager() {
  // OpenSSL cleans itself up at exit from a handler registered when it first fully starts,
  // which a hashing thread would otherwise do after this manager exists: the cleanup would
  // then run before the manager's join, under a thread still hashing. Loading and starting it
  // here puts the cleanup after the join. (Asking for no option at all would start nothing.)
  // Without libcrypto there is nothing to start; each job then reports why to its callback.
  std::string error;
  if (const CryptoLibrary* crypto = FindCryptoLibrary(error))
    crypto->OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

void AsyncHashManager::Start(const HashInfo& job) {
  threads_.ReapEnded();
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(job);
  if (working_ >= kMaxThreads) return;
  try {
    // The thread waits for this lock before it looks at the queue.
    threads_.Start([this](const JobEnd& end) { Work(end); });
    ++working_;
  } catch (...) {
    // A running thread takes the job in its turn; with none, it would never be hashed.
    if (working_ > 0) return;
    queued_.pop_back();
    throw;
  }
}

void AsyncHashManager::Work(const JobEnd& end) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Deciding to end, marking it and posting the last result happen under one lock: a job
    // queued meanwhile either finds this thread still counted or starts another, and whoever
    // delivers the result finds the thread ended and joins it.
    if (queued_.empty()) {
      --working_;
      end.mark();
      return;
    }
    HashInfo job = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    hash(job);
    lock.lock();
    if (queued_.empty()) {
      --working_;
      end.mark();
      GetHashResultQueue()->AddToQueue(done, std::move(job));
      return;
    }
    // Posted as soon as it is done, so results arrive in the order jobs end.
    GetHashResultQueue()->AddToQueue(done, std::move(job));
  }
}

void RunAsyncHash(lua_State* state, int ref, const std::string& path, HashWorker worker,
                  HashResultFunction result, uint64_t generation) {
  HashInfo job;
  job.state = state;
  job.generation = generation;
  job.ref = ref;
  job.path = path;
  job.worker = worker;
  job.result = result;
  AsyncHashManager::GetSingleton()->Start(job);
}

}  // namespace vldhook::Util
