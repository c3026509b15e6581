// The texts of caught exceptions, and the one log line of a barrier that stopped one.
#include "util/barrier.h"

#include <exception>

#include "util/logging.h"

namespace vldhook {

bool current_exception_is_foreign() {
  // This runtime hands out no pointer to an exception it cannot describe.
  return !std::current_exception();
}

std::string current_exception_text() {
  // A foreign exception is never thrown again here: it cannot be handled twice.
  if (current_exception_is_foreign()) return "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? text : "unknown exception";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown exception";
  }
}

void log_barrier_failure(const char* where, const std::string& failure) noexcept {
  try {
    VLD_LOG(Logging::LT_ERROR, where << ": " << failure);
  } catch (...) {
    // Nothing left to report with; the barrier still holds.
  }
}

}  // namespace vldhook
