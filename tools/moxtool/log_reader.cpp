// read_log: entries start at a line that begins with the time of day; every other line
// continues the entry before it.
#include "log_reader.h"

#include <sstream>

namespace moxtool {

namespace {

bool digits(const std::string& line, size_t at) {
  return line[at] >= '0' && line[at] <= '9' && line[at + 1] >= '0' && line[at + 1] <= '9';
}

bool starts_entry(const std::string& line) {
  return line.size() >= 12 && digits(line, 0) && line[2] == ':' && digits(line, 3) &&
         line[5] == ':' && digits(line, 6) && line[8] == ' ' &&
         (line.compare(9, 3, "AM ") == 0 || line.compare(9, 3, "PM ") == 0);
}

}  // namespace

std::vector<LogEntry> read_log(const std::string& text) {
  static const char* const kTypes[] = {"Log", "Lua", "WARNING", "FATAL ERROR", "Message"};
  std::vector<LogEntry> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!starts_entry(line)) {
      if (!entries.empty()) entries.back().message += "\n" + line;
      continue;
    }
    LogEntry entry;
    std::string rest = line.substr(12);
    for (const char* type : kTypes) {
      const std::string prefix = std::string(type) + ": ";
      if (rest.compare(0, prefix.size(), prefix) == 0) {
        entry.type = type;
        rest = rest.substr(prefix.size());
        break;
      }
    }
    if (rest.compare(0, 2, " (") == 0) {
      const size_t close = rest.find(") ");
      if (close != std::string::npos) {
        entry.position = rest.substr(2, close - 2);
        rest = rest.substr(close + 2);
      }
    }
    entry.message = rest;
    entries.push_back(entry);
  }
  // In the file, each error entry is followed by one empty line of its own.
  for (LogEntry& entry : entries)
    while (!entry.message.empty() && entry.message.back() == '\n') entry.message.pop_back();
  return entries;
}

std::vector<LogEntry> newest_run(const std::vector<LogEntry>& entries) {
  size_t start = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = entries[i].message;
    if (entries[i].type == "Log" && text.rfind("mox ", 0) == 0 && text.size() > 13 &&
        text.compare(text.size() - 9, 9, " starting") == 0)
      start = i;
  }
  return std::vector<LogEntry>(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end());
}

bool is_problem(const LogEntry& entry) { return entry.type == "WARNING" || entry.type == "FATAL ERROR"; }

}  // namespace moxtool
