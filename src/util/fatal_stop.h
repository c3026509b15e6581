// The log's line types and the one way the loader ends itself, apart from the rest of the log:
// checks that run before the log is in use (the symbol table's) need only this.
#pragma once

#include <cstdio>
#include <string>

namespace vldhook::Logging {

// Severity of a line; the numbers are part of the line format (prefix table in logging.cpp).
enum LogType : int {
  LT_PLAIN = 0,
  LT_LOG = 1,
  LT_LUA = 2,
  LT_WARN = 3,
  LT_ERROR = 4,
};

// How a fatal stop writes its line and ends the process. The default: an error line in the
// log, the log pushed out, then abort, which writes the crash report.
struct StopRule {
  LogType type = LT_ERROR;    // the type of its log line
  bool logged = true;         // false: no log line
  bool syncLog = true;        // false: the log is not touched (it may not be in use yet)
  std::FILE* echo = nullptr;  // also written to this stream first, as given, and flushed
  int exitStatus = -1;        // from 0 up: exit with it instead of aborting (no crash report)
};

// Ends the process by `rule`: for conditions the loader cannot survive. `file` and `line`
// give the log line's position (the call site's: see the position rules in logging.cpp).
[[noreturn]] void fatal_stop(const char* file, int line, const std::string& text,
                             const StopRule& rule = StopRule());

}  // namespace vldhook::Logging

