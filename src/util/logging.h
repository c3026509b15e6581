// The process-wide log: every line goes to standard output and to mods/logs/<date>_log.txt.
// A short-lived LogWriter collects one line; Logger writes whole lines under one mutex.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/fatal_stop.h"

namespace vldhook::Logging {

class Logger {
 public:
  // The singleton, created on first use; its file name is fixed by the date of that first use.
  static Logger& Instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Lines whose type is below this are never built.
  static constexpr int kLevel = 1;
  int getLoggingLevel() const { return kLevel; }
  // Writes one finished line and its terminator to standard output and the file.
  void log(const std::string& line);
  // Writes an error line as log() does, flushes the file, and remembers it as the last one.
  void logError(const std::string& line);
  // The last line written by logError, or "": the crash report names it.
  std::string lastError() const;
  // Ends the file with one more line end and flushes it.
  void flush();
  // Pushes what is buffered to standard output and the file, adding nothing: for a line that
  // must survive an abort that follows it.
  void sync();
  // true: every line is flushed as it is written; false (the default): only error lines are.
  void setForceFlush(bool force);
  // Closes the file, if open; later lines go to standard output only.
  void Close();

  // The log file name for the current local date: "mods/logs/YYYY_MM_DD_log.txt".
  static std::string CurrentFileName();

 private:
  Logger();
  void openFile(const std::string& name);

  bool open_ = false;
  std::ostream& (*terminator_)(std::ostream&);
  std::string name_;
  std::ofstream file_;
  std::string last_error_;
};

// The time of a line header: 12-hour clock with AM or PM, as "01:05:00 PM".
std::string format_clock(const std::tm& when);

// Lines logged on one thread while a Scope of this is open there: kept, not written, until
// release() writes them in their order. Work that runs ahead on a helper thread (the bundle
// index, built while the executable is read) logs its lines this way where the start-up order
// puts that work, and never opens the log file early.
class HeldLines {
 public:
  class Scope {
   public:
    explicit Scope(HeldLines& lines);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    HeldLines* outer_;
  };

  HeldLines() = default;
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // The lines of the calling thread's open scope, or null.
  static HeldLines* active();
  void add(std::string line, bool flush);
  // Hands the held lines on, in order, to where a line logged here now would go (the calling
  // thread's open scope, else the log), and forgets them. Not while a thread still adds to
  // them.
  void release();

 private:
  struct Line {
    std::string text;
    bool flush;
  };
  std::vector<Line> lines_;
};

// Whether a line of `type` is built at all.
inline bool line_wanted(LogType type) { return type >= Logger::kLevel; }

// Collects one line: the constructor writes the time, the type prefix and the position.
class LogWriter : public std::ostringstream {
 public:
  // `file` may be null and `line` <= 0; see the position rules in logging.cpp.
  LogWriter(const char* file, int line, LogType type);
  // Hands the line to the logger; error lines also flush the file.
  void write(Logger& logger);
  // Hands the line to the calling thread's held lines if it has a scope open, else to the
  // logger.
  void write();

 private:
  bool flush_;
};

}  // namespace vldhook::Logging

// Logs `message` (anything streamable, may use <<) at `type` with this call site's position.
#define VLD_LOG(type, message)                                                        \
  do {                                                                                \
    if (::vldhook::Logging::line_wanted(type)) {                                      \
      ::vldhook::Logging::LogWriter vld_writer_(__FILE__, __LINE__, (type));          \
      vld_writer_ << message;                                                         \
      vld_writer_.write();                                                            \
    }                                                                                 \
  } while (0)

// Logs `message` (streamable, may use <<) as an error line, pushes the log out, and aborts
// (which writes the crash report).
#define VLD_FATAL(message)                                                  \
  do {                                                                      \
    std::ostringstream vld_text_;                                           \
    vld_text_ << message;                                                   \
    ::vldhook::Logging::fatal_stop(__FILE__, __LINE__, vld_text_.str());    \
  } while (0)

// Logs `message` as an error line, pushes the log out, and exits with status 1.
#define VLD_EXIT(message)                                                   \
  do {                                                                      \
    std::ostringstream vld_text_;                                           \
    vld_text_ << message;                                                   \
    ::vldhook::Logging::StopRule vld_rule_;                                 \
    vld_rule_.exitStatus = 1;                                               \
    ::vldhook::Logging::fatal_stop(__FILE__, __LINE__, vld_text_.str(), vld_rule_); \
  } while (0)
