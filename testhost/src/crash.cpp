// The engine's deliberate failures: a bad write on the game thread or on a fresh thread, an
// abort, and a C++ exception that no one handles.
#include "crash.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace engine {

namespace {

// Both the pointer and the target are volatile, so the compiler can neither drop the store nor
// turn it into a trap instruction: the process really takes a segmentation fault.
[[noreturn]] void write_through_null() {
  volatile int* volatile target = nullptr;
  *target = 1;
  std::abort();
}

[[noreturn]] void throw_engine_failure() {
  throw std::runtime_error("engine failure requested by Engine.crash");
}

// The VM's protected calls turn any C++ exception that reaches their frames into a Lua error,
// so the exception must never get there: leaving this noexcept frame sends it straight to
// std::terminate, exactly as an exception that unwinds past main would.
void throw_past_every_handler() noexcept { throw_engine_failure(); }

}  // namespace

bool crash(const std::string& kind) {
  if (kind == "segv") write_through_null();
  if (kind == "abort") std::abort();
  if (kind == "throw") throw_past_every_handler();
  if (kind == "segv_thread") {
    std::thread failing(write_through_null);
    failing.join();
    return true;
  }
  return false;
}

}  // namespace engine
