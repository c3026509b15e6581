// A check that stays in release builds: a broken host contract at start-up ends the process.
#pragma once

#include <cstdio>
#include <cstdlib>

#define MOX_ASSERT(cond, message)                                                    \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, message); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
