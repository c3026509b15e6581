// Fatal-error handling: the message handler of calls through lua_call, Lua tracebacks, the
// crash report mods/logs/crash.txt, and the SIGSEGV/SIGABRT and terminate handlers.
#pragma once

#include <sstream>
#include <string>

#include "host_frames.h"
#include "obrix/lua_api.h"

namespace mox::error {

// Collects a crash report while a Lua traceback is appended to it.
extern std::ostringstream* crashstream;

using TracebackSink = void (*)(const std::string& line);

// Installs the signal handlers for SIGSEGV and SIGABRT and the terminate handler.
void set_global_handlers();
// Pushes this state's message handler (cached in its registry) and records the state as the
// one this thread last used for a call through lua_call (walked by the signal handler).
void push_callback(lua_State* L);
// Called before `L` is closed: no thread's record names it, or a coroutine of it, any more.
void forget_state(lua_State* L);
// The message handler: ends the game with a report, or with MOX_CRASH=CONTINUE logs and returns.
int error(lua_State* L);
// Hands "stack traceback:" and one line per Lua stack level from `level` up to `sink`.
void traceback(lua_State* L, TracebackSink sink, int level);
// Sinks: an error-level log line; a line appended to *crashstream.
void errlog(const std::string& line);
void crashlog(const std::string& line);
// Writes mods/logs/crash.txt: `message`, then the native stack of the calling thread.
void produce_error_file(const std::string& message);
// `symbol` demangled into `buffer`, or `symbol` itself when it is no mangled name, or too long
// to demangle on a small stack, or its demangled form does not fit. Allocates nothing.
const char* demangle(const char* symbol, char* buffer, size_t size);
// Text of one native frame as backtrace_symbols gives it, laid out for the report. A frame
// at `address` that `host` names (a function of the game executable) is laid out with that
// name, demangled, and its offset from the function's start.
std::string format_native_frame(const std::string& frame, const void* address = nullptr,
                                const HostFunction& host = {});

// The crash report's line after "Segmentation fault!": the signal that arrived and the last
// fatal log line before it (`last_error`, a whole log line, or "" for none), so a deliberate
// stop is told apart from a crash.
std::string signal_line(int signal, const std::string& last_error);

void handler(int signal);
void myterminate();

}  // namespace mox::error
