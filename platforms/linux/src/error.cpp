// Crash reports and Lua error handling. The handlers run in a process that is going down:
// they use ordinary allocation, streams and the log, and never try to carry on after a signal.
#include "error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>

#include "log.h"
#include "util/logging.h"

namespace mox::error {

std::ostringstream* crashstream = nullptr;

namespace {

// The state a thread last used for a call through lua_call, with that state's registry, which
// its coroutines share. Every thread's record is on one list, so that closing a state clears
// it on every thread: the crash handler must never walk a closed state.
class RecordedState {
 public:
  constexpr RecordedState() = default;
  RecordedState(const RecordedState&) = delete;
  RecordedState& operator=(const RecordedState&) = delete;
  ~RecordedState();

  void set(lua_State* L, const void* registry);
  lua_State* get() const { return state_.load(std::memory_order_acquire); }
  // Clears every thread's record of a state whose registry is `registry`.
  static void forget(const void* registry);

 private:
  std::atomic<lua_State*> state_{nullptr};
  std::atomic<const void*> registry_{nullptr};
  RecordedState* next_ = nullptr;
  bool linked_ = false;
};

// Guards the list and the links; never taken by the signal handler.
std::mutex records_mutex;
RecordedState* records = nullptr;

thread_local RecordedState current_thread_lua;

RecordedState::~RecordedState() {
  if (!linked_) return;
  std::lock_guard<std::mutex> lock(records_mutex);
  for (RecordedState** at = &records; *at; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

void RecordedState::set(lua_State* L, const void* registry) {
  if (!linked_) {
    std::lock_guard<std::mutex> lock(records_mutex);
    next_ = records;
    records = this;
    linked_ = true;
  }
  registry_.store(registry, std::memory_order_release);
  state_.store(L, std::memory_order_release);
}

void RecordedState::forget(const void* registry) {
  std::lock_guard<std::mutex> lock(records_mutex);
  for (RecordedState* record = records; record; record = record->next_) {
    if (record->registry_.load(std::memory_order_acquire) == registry)
      record->state_.store(nullptr, std::memory_order_release);
  }
}

constexpr const char* kHandlerKey = "mods.obrix.err_handler";
constexpr const char* kCrashFile = "mods/logs/crash.txt";

bool crash_mode() {
  const char* mode = std::getenv("MOX_CRASH");
  return !(mode && std::strcmp(mode, "CONTINUE") == 0);
}

// The error value as text; one without a string form is named by its type, as the standard
// interpreter does.
std::string error_text(lua_State* L, int index) {
  size_t length = 0;
  if (const char* text = lua_tolstring(L, index, &length)) return std::string(text, length);
  return std::string("(error object is a ") + lua_typename(L, lua_type(L, index)) + " value)";
}

std::string frame_line(const lua_Debug& ar) {
  std::string line = std::string("\t") + ar.short_src + ":";
  if (ar.currentline > 0) line += std::to_string(ar.currentline) + ":";
  if (ar.namewhat && *ar.namewhat)
    line += std::string(" in function '") + (ar.name ? ar.name : "?") + "'";
  else if (ar.what && *ar.what == 'm')
    line += " in main chunk";
  else if (ar.what && (*ar.what == 'C' || *ar.what == 't'))
    line += " ?";
  else
    line += std::string(" in function <") + ar.short_src + ":" + std::to_string(ar.linedefined) + ">";
  return line;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// One buffer for every demangled name of a report, grown by the demangler as needed.
class Demangler {
 public:
  Demangler() : buffer_(static_cast<char*>(std::malloc(1024))), size_(1024) {}
  std::string operator()(const std::string& symbol) {
    int status = 0;
    char* result = abi::__cxa_demangle(symbol.c_str(), buffer_.get(), &size_, &status);
    if (status != 0 || !result) return symbol;
    buffer_.release();
    buffer_.reset(result);
    return result;
  }

 private:
  std::unique_ptr<char, FreeDeleter> buffer_;
  size_t size_;
};

std::string format_frame_with(const std::string& frame, Demangler& demangle) {
  size_t slash = frame.rfind('/');
  std::string text = slash == std::string::npos ? frame : frame.substr(slash + 1);
  size_t symbol = std::string::npos, offset = std::string::npos, offset_end = std::string::npos;
  size_t address = std::string::npos, address_end = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') symbol = i;
    else if (c == '+') offset = i;
    else if (c == ')' && offset != std::string::npos) offset_end = i;
    else if (c == '[') address = i;
    else if (c == ']' && address != std::string::npos) { address_end = i; break; }
  }
  std::ostringstream out;
  if (symbol != std::string::npos && offset != std::string::npos &&
      offset_end != std::string::npos && symbol < offset && offset < offset_end) {
    std::string where;
    if (address != std::string::npos)
      where = text.substr(address + 1, (address_end == std::string::npos ? text.size() : address_end) - address - 1);
    out << std::setw(15) << where << ' ' << text.substr(0, symbol) << " : "
        << demangle(text.substr(symbol + 1, offset - symbol - 1)) << '+'
        << text.substr(offset + 1, offset_end - offset - 1) << '\n';
  } else {
    out << std::setw(16) << ' ' << text << '\n';
  }
  return out.str();
}

}  // namespace

void set_global_handlers() {
  std::signal(SIGSEGV, handler);
  std::signal(SIGABRT, handler);
  std::set_terminate(myterminate);
}

void push_callback(lua_State* L) {
  current_thread_lua.set(L, lua_topointer(L, LUA_REGISTRYINDEX));
  lua_getfield(L, LUA_REGISTRYINDEX, kHandlerKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_pushcfunction(L, error);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kHandlerKey);
}

void forget_state(lua_State* L) { RecordedState::forget(lua_topointer(L, LUA_REGISTRYINDEX)); }

void traceback(lua_State* L, TracebackSink sink, int level) {
  sink("stack traceback:");
  lua_Debug ar;
  for (int at = level; lua_getstack(L, at, &ar); ++at) {
    lua_getinfo(L, "Snl", &ar);
    sink(frame_line(ar));
  }
}

void errlog(const std::string& line) { log::log(line, log::MessageType::Error); }

void crashlog(const std::string& line) {
  if (crashstream) *crashstream << line << '\n';
}

int error(lua_State* L) {
  std::string message = error_text(L, 1);
  if (crash_mode()) {
    std::ostringstream text;
    text << "Lua runtime error: " << message << "\n\n";
    crashstream = &text;
    traceback(L, crashlog, 1);
    crashstream = nullptr;
    produce_error_file(text.str());
    std::exit(1);
  }
  log::log("lua_call: error in lua_pcall: " + message, log::MessageType::Error);
  traceback(L, errlog, 1);
  log::log("End of stack trace\n", log::MessageType::Error);
  return 0;
}

std::string format_native_frame(const std::string& frame) {
  Demangler demangle;
  return format_frame_with(frame, demangle);
}

void produce_error_file(const std::string& message) {
  std::ostringstream text;
  text << message << '\n';
  void* frames[1024];
  int count = backtrace(frames, 1024);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
  text << "Obtained " << count << " C++ stack frames:\n";
  Demangler demangle;
  for (int i = 1; symbols && i < count; ++i) text << format_frame_with(symbols.get()[i], demangle);

  std::ofstream file(kCrashFile, std::ios::out | std::ios::trunc);
  if (file) file << text.str() << '\n';
  log::log("Fatal Error, Aborting: " + text.str(), log::MessageType::Error);
}

void handler(int signal) {
  (void)signal;
  produce_error_file("Segmentation fault!\n");
  std::signal(SIGSEGV, SIG_IGN);
  log::log("Thread Lua state:", log::MessageType::Error);
  if (lua_State* state = current_thread_lua.get()) traceback(state, errlog, 0);
  std::signal(SIGABRT, SIG_IGN);
  // The game's standard output is usually buffered; what the log wrote must not be lost.
  vldhook::Logging::Logger::Instance().sync();
  std::abort();
}

void myterminate() {
  produce_error_file("Uncaught C++ exception!\n");
  std::abort();
}

}  // namespace mox::error
