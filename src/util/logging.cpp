// Logger and LogWriter: line header, file naming and the flushing rules.
#include "logging.h"

#include <sys/stat.h>

#include <ctime>
#include <iostream>
#include <mutex>

namespace vldhook::Logging {

namespace {

// Not recursive: a member holding it must not call another that locks it.
std::mutex& logger_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Has the signature of std::endl, so terminator_ can point to either.
std::ostream& newline_no_flush(std::ostream& out) { return out << '\n'; }

// A result that does not fit the buffer makes strftime return 0, which gives an empty string.
std::string format_time(const std::tm& when, const char* format) {
  char buffer[100];
  size_t length = std::strftime(buffer, sizeof buffer, format, &when);
  return std::string(buffer, length);
}

// localtime_r fills the caller's own struct; threads build their line headers without holding the
// mutex.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

const char* prefix_of(LogType type) {
  switch (type) {
    case LT_PLAIN: return "";
    case LT_LOG: return "Log: ";
    case LT_LUA: return "Lua: ";
    case LT_WARN: return "WARNING: ";
    case LT_ERROR: return "FATAL ERROR: ";
  }
  return "Message: ";
}

// Creates each missing directory of `path` up to its last "/", first component first.
void make_parent_directories(const std::string& path) {
  // For "mods/logs/x.txt" this tries "mods", then "mods/logs"; the part after the last slash is
  // never created.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string directory = path.substr(0, slash);
    struct stat info;
    if (directory.empty() || (stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
      continue;
    mkdir(directory.c_str(), 0777);
  }
}

}  // namespace

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

std::string format_clock(const std::tm& when) { return format_time(when, "%I:%M:%S %p"); }

std::string Logger::CurrentFileName() {
  return "mods/logs/" + format_time(local_now(), "%Y_%m_%d") + "_log.txt";
}

Logger::Logger() : terminator_(newline_no_flush) {
  std::string name = CurrentFileName();
  make_parent_directories(name);
  openFile(name);
}

void Logger::openFile(const std::string& name) {
  if (name == name_) return;
  std::lock_guard<std::mutex> lock(logger_mutex());
  file_.close();
  // close() sets failbit when no file was open, as on the first call.
  file_.clear();
  file_.open(name, std::ios::out | std::ios::app);
  name_ = name;
  open_ = file_.good();
}

void Logger::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::cout << line << terminator_;
  if (open_) file_ << line << terminator_;
}

void Logger::logError(const std::string& line) {
  log(line);
  flush();
  std::lock_guard<std::mutex> lock(logger_mutex());
  last_error_ = line;
}

std::string Logger::lastError() const {
  std::lock_guard<std::mutex> lock(logger_mutex());
  return last_error_;
}

// Under the mutex too: another thread may be writing a line to the same stream.
void Logger::flush() {
  std::lock_guard<std::mutex> lock(logger_mutex());
  // The error line already has its terminator, so an empty line follows it in the file but not on
  // standard output.
  if (open_) file_ << std::endl;
}

void Logger::sync() {
  std::lock_guard<std::mutex> lock(logger_mutex());
  std::cout.flush();
  if (open_) file_.flush();
}

void Logger::setForceFlush(bool force) {
  // std::endl is a template; the cast picks the instance that matches terminator_.
  terminator_ = force ? static_cast<std::ostream& (*)(std::ostream&)>(std::endl) : newline_no_flush;
}

void Logger::Close() {
  std::lock_guard<std::mutex> lock(logger_mutex());
  if (!open_) return;
  file_.close();
  // openFile takes an equal name to mean the file is already open, so the name goes with it.
  name_.clear();
  open_ = false;
}

LogWriter::LogWriter(const char* file, int line, LogType type) : flush_(type == LT_ERROR) {
  *this << format_clock(local_now()) << ' ' << prefix_of(type);
  if (line > 0)
    *this << " (" << (file ? file : "") << ':' << line << ") ";
  else if (file)
    *this << " (" << file << ") ";
}

void LogWriter::write(Logger& logger) {
  if (flush_)
    logger.logError(str());
  else
    logger.log(str());
}

void fatal_stop(const char* file, int line, const std::string& text, const StopRule& rule) {
  if (rule.echo) {
    std::fprintf(rule.echo, "%s\n", text.c_str());
    std::fflush(rule.echo);
  }
  if (rule.logged && line_wanted(rule.type)) {
    LogWriter writer(file, line, rule.type);
    writer << text;
    writer.write();
  }
  if (rule.syncLog) Logger::Instance().sync();
  if (rule.exitStatus >= 0) std::exit(rule.exitStatus);
  std::abort();
}

void LogWriter::write() {
  // Checked first because Instance() would create the logger and open its file.
  if (HeldLines* held = HeldLines::active())
    held->add(str(), flush_);
  else
    write(Logger::Instance());
}

namespace {
thread_local HeldLines* held_here = nullptr;
}  // namespace

// Scopes nest: each remembers the one it replaces, so they must end in reverse order on the same
// thread.
HeldLines::Scope::Scope(HeldLines& lines) : outer_(held_here) { held_here = &lines; }

HeldLines::Scope::~Scope() { held_here = outer_; }

HeldLines* HeldLines::active() { return held_here; }

void HeldLines::add(std::string line, bool flush) { lines_.push_back({std::move(line), flush}); }

void HeldLines::release() {
  HeldLines* outer = active();
  if (outer && outer != this) {
    for (Line& line : lines_) outer->lines_.push_back(std::move(line));
  } else {
    Logger& logger = Logger::Instance();
    for (const Line& line : lines_) {
      if (line.flush)
        logger.logError(line.text);
      else
        logger.log(line.text);
    }
  }
  lines_.clear();
}

}  // namespace vldhook::Logging
