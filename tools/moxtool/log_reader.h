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

}  // namespace moxtool
