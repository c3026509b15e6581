// The process-wide index: built once, by the first Instance() or ahead of it by Prepare(), and
// kept until the process is gone.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dbutil/DB.h"
#include "util/logging.h"

using vldhook::Logging::HeldLines;
using vldhook::Logging::LT_ERROR;

namespace mox::db {

namespace {

// Set once the first build has ended, either way, and never reset: a plain word that stays
// readable while static objects are destroyed at exit.
std::atomic<bool> first_build_done{false};

// The build that Prepare() made ahead: its index or its failure, and its held log lines.
class PreparedBuild {
 public:
  bool made() const { return made_; }

  void make() {
    made_ = true;
    HeldLines::Scope hold(lines_);
    try {
      result_ = std::make_unique<DieselDB>();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // Writes the build's lines and gives its index or raises its failure; null when no build
  // was made or its result was taken already.
  std::unique_ptr<DieselDB> take() {
    if (!made_) return nullptr;
    made_ = false;
    lines_.release();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::move(result_);
  }

 private:
  bool made_ = false;
  HeldLines lines_;
  std::unique_ptr<DieselDB> result_;
  std::exception_ptr failure_;
};

// The process-wide index and the outcome of its build. Never destroyed: an engine thread may
// still look an asset up while the process exits, and the kernel takes the index's memory
// back at exit sooner than freeing it here would.
struct SharedIndex {
  std::mutex mutex;
  std::unique_ptr<DieselDB> instance;
  std::optional<std::string> failure;
  PreparedBuild prepared;
};

SharedIndex& shared_index() {
  static SharedIndex* const shared = new SharedIndex;
  return *shared;
}

}  // namespace

void DieselDB::Prepare() {
  SharedIndex& shared = shared_index();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.instance || shared.failure || shared.prepared.made()) return;
  shared.prepared.make();
}

DieselDB& DieselDB::Instance() {
  SharedIndex& shared = shared_index();
  std::unique_ptr<DieselDB>& instance = shared.instance;
  std::optional<std::string>& failure = shared.failure;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (instance) return *instance;
  if (!failure) {
    try {
      instance = shared.prepared.take();
      if (!instance) instance = std::make_unique<DieselDB>();
      first_build_done.store(true, std::memory_order_release);
      return *instance;
    } catch (const std::exception& e) {
      failure = e.what();
      first_build_done.store(true, std::memory_order_release);
      VLD_LOG(LT_ERROR, "Cannot load the bundle database, starting without it: " << *failure);
    }
  }
  throw DatabaseUnavailable("bundle database unavailable (" + *failure + ")");
}

void DieselDB::WarmUp() {
  if (first_build_done.load(std::memory_order_acquire)) return;
  try {
    Instance();
  } catch (const DatabaseUnavailable&) {
  }
}

}  // namespace mox::db
