// Crash reports and Lua error handling. The handlers run in a process that is going down:
// they use ordinary allocation, streams and the log (naming and demangling the native frames
// use the stack alone), and never try to carry on after a signal.
#include "error.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>

#include "elf_utils.h"
#include "host_frames.h"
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

// The callback form of the runtime's demangler: it works on the stack alone, where
// __cxa_demangle allocates even when handed a buffer, and a crash may have left the heap
// unusable. Not declared by the runtime's headers; linked from its static support library.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*sink)(const char*, size_t, void*),
                                             void* opaque);

// The demangler's stack use grows with the name (tens of bytes per character): longer names
// stay mangled, so a report on a thread with a small stack still gets written.
constexpr size_t kLongestDemangled = 1024;

struct DemangledText {
  char* out;
  size_t size;
  size_t length = 0;
  bool overflowed = false;
};

void append_demangled(const char* piece, size_t length, void* opaque) {
  auto& text = *static_cast<DemangledText*>(opaque);
  if (text.overflowed || length >= text.size - text.length) {
    text.overflowed = true;
    return;
  }
  std::memcpy(text.out + text.length, piece, length);
  text.length += length;
  text.out[text.length] = '\0';
}

// The message of a log line, without its time, type and source position, up to its first line
// end.
std::string message_of(const std::string& line) {
  static const char kType[] = "FATAL ERROR: ";
  size_t start = line.find(kType);
  start = start == std::string::npos ? 0 : start + sizeof kType - 1;
  if (line.compare(start, 2, " (") == 0) {
    const size_t end = line.find(") ", start);
    if (end != std::string::npos) start = end + 2;
  }
  return line.substr(start, line.find('\n', start) - start);
}

}  // namespace

std::string signal_line(int signal, const std::string& last_error) {
  std::string line = "Signal: ";
  if (signal == SIGABRT)
    line += "SIGABRT (a deliberate stop)";
  else if (signal == SIGSEGV)
    line += "SIGSEGV (an invalid memory access)";
  else
    line += "signal " + std::to_string(signal);
  if (last_error.empty()) return line + "; no fatal line was logged before it";
  return line + "; last fatal log line: " + message_of(last_error);
}

const char* demangle(const char* symbol, char* buffer, size_t size) {
  if (std::strlen(symbol) > kLongestDemangled) return symbol;
  DemangledText text{buffer, size};
  buffer[0] = '\0';
  if (__gcclibcxx_demangle_callback(symbol, append_demangled, &text) != 0 || text.overflowed)
    return symbol;
  return buffer;
}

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

std::string format_native_frame(const std::string& frame, const void* address,
                                const HostFunction& host) {
  size_t slash = frame.rfind('/');
  std::string text = slash == std::string::npos ? frame : frame.substr(slash + 1);
  size_t symbol = std::string::npos, offset = std::string::npos, offset_end = std::string::npos;
  size_t at = std::string::npos, at_end = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') symbol = i;
    else if (c == '+') offset = i;
    else if (c == ')' && offset != std::string::npos) offset_end = i;
    else if (c == '[') at = i;
    else if (c == ']' && at != std::string::npos) { at_end = i; break; }
  }
  char demangled[4096];
  std::ostringstream out;
  if (host.name && address) {
    // The game's own function, named from its symbol table: the module is what the string
    // says, the address and the offset are the frame's own.
    const auto where = reinterpret_cast<uintptr_t>(address);
    std::ostringstream hex;
    hex << "0x" << std::hex << where;
    out << std::setw(15) << hex.str() << ' ' << text.substr(0, std::min(symbol, text.find(' ')))
        << " : " << demangle(host.name, demangled, sizeof demangled) << "+0x" << std::hex
        << where - host.start << '\n';
  } else if (symbol != std::string::npos && offset != std::string::npos &&
             offset_end != std::string::npos && symbol < offset && offset < offset_end) {
    std::string where;
    if (at != std::string::npos)
      where = text.substr(at + 1, (at_end == std::string::npos ? text.size() : at_end) - at - 1);
    out << std::setw(15) << where << ' ' << text.substr(0, symbol) << " : "
        << demangle(text.substr(symbol + 1, offset - symbol - 1).c_str(), demangled, sizeof demangled)
        << '+' << text.substr(offset + 1, offset_end - offset - 1) << '\n';
  } else {
    out << std::setw(16) << ' ' << text << '\n';
  }
  return out.str();
}

void produce_error_file(const std::string& message) {
  std::ostringstream text;
  text << message << '\n';
  void* frames[kMaxHostFrames];
  int count = backtrace(frames, static_cast<int>(kMaxHostFrames));
  HostFunction hosts[kMaxHostFrames];
  name_host_frames(elf_utils::symbol_table(), frames, static_cast<size_t>(count), hosts);
  std::unique_ptr<char*, FreeDeleter> symbols(backtrace_symbols(frames, count));
  text << "Obtained " << count << " C++ stack frames:\n";
  for (int i = 1; symbols && i < count; ++i)
    text << format_native_frame(symbols.get()[i], frames[i], hosts[i]);

  std::ofstream file(kCrashFile, std::ios::out | std::ios::trunc);
  if (file) file << text.str() << '\n';
  log::log("Fatal Error, Aborting: " + text.str(), log::MessageType::Error);
}

void handler(int signal) {
  // Read first: the report logs a fatal line of its own.
  const std::string last_error = vldhook::Logging::Logger::Instance().lastError();
  produce_error_file("Segmentation fault!\n" + signal_line(signal, last_error) + "\n");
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
