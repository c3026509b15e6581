// Exception barriers: the places where the loader's C++ meets frames that must never be unwound
// by a C++ exception (the engine's code behind a detour, the Wren interpreter, the Lua VM's
// C functions). Mods and plugins can throw anything: a std::exception, a C string, an int.
//
// The host's Lua VM raises its own errors by unwinding with an exception of another runtime.
// Such an exception is "foreign" here: it has no C++ type this runtime knows, and where a Lua
// protected call above is waiting for it, it must pass on untouched.
#pragma once

#include <string>

namespace vldhook {

// The text of the exception being handled: what() of a std::exception, a thrown C string or
// std::string as it is, "unknown exception" for anything else. Call only inside a handler.
std::string current_exception_text();

// Whether the exception being handled comes from another runtime (a Lua error of the host's
// VM is one). Call only inside a handler.
bool current_exception_is_foreign();

// Runs body(); true when it returned, false with the text of the exception of any type that
// left it in `failure`.
template <typename Body>
bool catch_all(Body&& body, std::string& failure) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    try {
      failure = current_exception_text();
    } catch (...) {
      failure = "unknown exception";  // not even the text could be copied
    }
  }
  return false;
}

// As catch_all, but a foreign exception passes on: for code that may raise a Lua error on its
// way to the protected call that waits for it.
template <typename Body>
bool catch_native(Body&& body, std::string& failure) {
  try {
    body();
    return true;
  } catch (...) {
    if (current_exception_is_foreign()) throw;
    failure = current_exception_text();
  }
  return false;
}

// Logs "<where>: <failure>" at the error level; never throws.
void log_barrier_failure(const char* where, const std::string& failure) noexcept;

// Runs one step of the loader's work where no exception may pass (inside a detour): an
// exception of any type is logged as "<where>: <text>" and stops only this step. False then.
template <typename Step>
bool guarded(const char* where, Step&& step) noexcept {
  std::string failure;
  if (catch_all(step, failure)) return true;
  log_barrier_failure(where, failure);
  return false;
}

}  // namespace vldhook
