// The hashing threads and the delivery of their results on the game thread.
#include "util/hashing.h"

#include <exception>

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

// Body of a hashing thread. A file that cannot be read is a result like any other: the
// failure travels to the callback instead of ending the process.
void run_async(HashInfo job, const JobEnd& end) {
  try {
    job.digest = job.worker(job.path);
  } catch (const std::exception& failure) {
    job.digest.clear();
    job.error = failure.what();
    if (job.error.empty()) job.error = "the path could not be hashed";
  }
  end.mark();
  GetHashResultQueue()->AddToQueue(done, std::move(job));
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
  threads_.Start([job](const JobEnd& end) mutable { run_async(std::move(job), end); });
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
