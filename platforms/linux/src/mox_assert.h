// A check that stays in release builds: a broken host contract at start-up ends the process.
// It runs before the log is in use, so its line goes to standard error only.
#pragma once

#include <string>

#include "util/fatal_stop.h"

#define MOX_ASSERT(cond, message)                                                      \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      ::vldhook::Logging::StopRule mox_rule_;                                          \
      mox_rule_.logged = false;                                                        \
      mox_rule_.syncLog = false;                                                       \
      mox_rule_.echo = stderr;                                                         \
      ::vldhook::Logging::fatal_stop(                                                  \
          __FILE__, __LINE__,                                                          \
          std::string(__FILE__) + ":" + std::to_string(__LINE__) +                     \
              ": assertion failed: " + (message),                                      \
          mox_rule_);                                                                  \
    }                                                                                  \
  } while (0)
