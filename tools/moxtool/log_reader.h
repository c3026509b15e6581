// Reading the loader's log back: its entries as the log writes them, "hh:mm:ss AM TYPE: (file:line) message",
// with a message's further lines (a traceback) belonging to it.
#pragma once

#include <string>
#include <vector>

namespace moxtool {

struct LogEntry {
  std::string type;      // "Log", "Lua", "WARNING", "FATAL ERROR", "Message" or "" (plain)
  std::string position;  // the source position in the loader, or ""
  std::string message;   // all its lines
  std::string first_line() const { return message.substr(0, message.find('\n')); }
};

// The entries of `text`; lines before the first entry are not part of any.
std::vector<LogEntry> read_log(const std::string& text);

// The entries of the newest run: from the last "mox <version> starting" line on (all of them
// when no line says so). The day's log holds every start of that day.
std::vector<LogEntry> newest_run(const std::vector<LogEntry>& entries);

// Whether the entry reports a problem: a WARNING or FATAL ERROR line.
bool is_problem(const LogEntry& entry);

}  // namespace moxtool
