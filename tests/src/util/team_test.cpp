// Start-up teams on a process pinned to fewer processors than the machine has: more threads than
// processors only take turns, so a team must be sized by what the process may run on.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "util/team.h"

namespace {

// Pins the calling thread to its first `count` allowed processors; gives the old set back.
class Pinned {
 public:
  explicit Pinned(int count) {
    CPU_ZERO(&old_);
    ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0 && CPU_COUNT(&old_) >= count;
    if (!ok_) return;
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &old_)) continue;
      CPU_SET(cpu, &fewer);
      ++taken;
    }
    ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
  }
  ~Pinned() {
    if (ok_) sched_setaffinity(0, sizeof old_, &old_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

TEST(Team, NoMoreMembersThanTheProcessMayRunOn) {
  for (int cores : {1, 2}) {
    SCOPED_TRACE(cores);
    Pinned pinned(cores);
    if (!pinned.ok()) continue;  // a one-processor machine has no two to pin to
    EXPECT_EQ(vldhook::Util::usable_cores(), static_cast<size_t>(cores));
    vldhook::Util::Team team(4);
    EXPECT_EQ(team.size(), static_cast<size_t>(cores));
    // Every part still runs, once.
    std::vector<std::atomic<int>> runs(team.size());
    team.run([&](size_t part) { ++runs[part]; });
    for (const std::atomic<int>& count : runs) EXPECT_EQ(count.load(), 1);
  }
}

}  // namespace
