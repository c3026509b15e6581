// GameFolder and run_host: real folders and a real child process, no mocking.
#include "game_folder.h"

#include "asset_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace moxtest {

GameFolder::GameFolder() : folder_("moxgame") {
  fs::create_directories(at("mods"));
  fs::create_directories(at("assets"));
  fs::create_directories(at("engine"));
  // Like every installed game, the folder has a bundle database, here an empty one.
  assets::write_assets(path(), assets::Manifest{});
}

GameFolder::~GameFolder() = default;

void GameFolder::write(const std::string& relative, const std::string& content) const {
  folder_.write(relative, content);
}

std::string GameFolder::read(const std::string& relative) const { return read_file(at(relative)); }

bool GameFolder::exists(const std::string& relative) const { return fs::exists(at(relative)); }

void GameFolder::write_main(const std::string& lua) const {
  write("engine/checks.lua", read_file(std::string(MOX_SOURCE_ROOT) + "/tests/support/checks.lua"));
  write("engine/main.lua", "T = assert(loadfile('engine/checks.lua'))()\n" + lua);
}

namespace {

// Reads both pipes until the child closes them, so neither can fill up and block it.
void drain(int out_fd, int err_fd, RunResult& result, pid_t child) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int open = 2;
  while (open > 0) {
    // Checked on each round, and poll waits at most a second, so a silent child is noticed too.
    // The kill does not reap the child; run_host does that with waitpid.
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      result.err += "\n[test harness: killed after two minutes]\n";
      break;
    }
    if (poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is handled by reading as well, because data may still be waiting in the pipe
      // after the writer has gone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        // End of file or a read error finishes this pipe. poll ignores negative descriptors, so
        // the other one can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

RunResult run_host(const GameFolder& folder, const RunOptions& options) {
  std::string exe = options.executable.empty() ? host_exe() : options.executable;
  std::vector<std::string> argv_text{exe};
  if (options.frames >= 0) {
    argv_text.push_back("--frames");
    argv_text.push_back(std::to_string(options.frames));
  }
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (chdir(folder.path().c_str()) != 0) _exit(126);
    unsetenv("LD_PRELOAD");
    unsetenv("MOX_CRASH");
    if (options.preload) {
      std::string runtime = MOX_PRELOAD_RUNTIME;
      std::string preload = runtime.empty() ? loader_so() : runtime + " " + loader_so();
      if (!options.also_preload.empty()) preload += " " + options.also_preload;
      setenv("LD_PRELOAD", preload.c_str(), 1);
    }
    for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  drain(out_pipe[0], err_pipe[0], result, child);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult run_script(const GameFolder& folder, const std::string& lua,
                     const ScriptOptions& options) {
  const char* base = "mods/base/base.lua";
  const bool missing = !folder.exists(base);
  if (options.base == BaseLua::Empty || (options.base == BaseLua::IfMissing && missing))
    folder.write(base, "");
  switch (options.ending) {
    case Ending::DoneAndQuit: folder.write_main(lua + "\nT.finish()\n"); break;
    case Ending::DoneOnly: folder.write_main(lua + "\nT.done()\n"); break;
    case Ending::None: folder.write_main(lua); break;
  }
  return run_host(folder, options.run);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

bool two_digits(const std::string& text, size_t at, char first_max, char second_max = '9') {
  return text[at] >= '0' && text[at] <= first_max && text[at + 1] >= '0' &&
         text[at + 1] <= second_max;
}

// Splits a line that starts with the log's clock ("hh:mm:ss AM ") into type, position and
// message. By hand rather than with std::regex, whose matcher recurses per character and
// overflows the stack on a line of some tens of kilobytes.
bool parse_log_line(const std::string& line, LogLine& out) {
  if (line.size() < 12 || line[2] != ':' || line[5] != ':' || line[8] != ' ' || line[11] != ' ')
    return false;
  const bool hour = (line[0] == '0' && line[1] >= '1' && line[1] <= '9') ||
                    (line[0] == '1' && line[1] >= '0' && line[1] <= '2');
  if (!hour || !two_digits(line, 3, '5') || !two_digits(line, 6, '5')) return false;
  if (line.compare(9, 2, "AM") != 0 && line.compare(9, 2, "PM") != 0) return false;
  size_t at = 12;
  out = LogLine{};
  for (const char* type : {"Log", "Lua", "WARNING", "FATAL ERROR", "Message"}) {
    if (line.compare(at, std::strlen(type), type) == 0) {
      out.type = type;
      at += out.type.size();
      break;
    }
  }
  if (line.compare(at, 2, ": ") == 0) at += 2;
  if (line.compare(at, 2, " (") == 0) {
    const size_t close = line.find(')', at + 2);
    if (close != std::string::npos && close + 1 < line.size() && line[close + 1] == ' ') {
      out.position = line.substr(at + 2, close - at - 2);
      at = close + 2;
    }
  }
  out.message = line.substr(at);
  return true;
}

}  // namespace

std::vector<LogLine> log_lines(const std::string& text, bool from_file) {
  std::vector<LogLine> lines;
  auto finish_last = [&] {
    if (from_file && !lines.empty() && lines.back().type == "FATAL ERROR") {
      std::string& message = lines.back().message;
      if (!message.empty() && message.back() == '\n') message.pop_back();
    }
  };
  for (const auto& line : lines_of(text)) {
    LogLine parsed;
    if (parse_log_line(line, parsed)) {
      finish_last();
      lines.push_back(std::move(parsed));
    } else if (!lines.empty()) {
      lines.back().message += "\n" + line;
    }
  }
  finish_last();
  return lines;
}

std::string wait_for_prelude(int pause_ms) {
  return "local ffi = require('ffi')\n"
         "ffi.cdef('int usleep(unsigned int);')\n"
         "function sleep_ms(ms) ffi.C.usleep(ms * 1000) end\n"
         "frame = 0\n"
         "function wait_for(cond, finish)\n"
         "  function engine_update(f)\n"
         "    frame = f\n"
         "    if cond() then finish() T.finish() else sleep_ms(" +
         std::to_string(pause_ms) + ") end\n"
         "  end\n"
         "end\n";
}

std::vector<std::string> messages_of(const std::string& text, const std::string& type,
                                     bool from_file) {
  std::vector<std::string> messages;
  for (const auto& line : log_lines(text, from_file))
    if (line.type == type) messages.push_back(line.message);
  return messages;
}

std::string todays_log_name() {
  // Taken at the time of the call and in local time, so calls before and after midnight give
  // different names.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y_%m_%d", &local);
  return std::string("mods/logs/") + date + "_log.txt";
}

std::string probe_bindings() {
  std::string text;
  // A new probe function must be added to this list to become a Lua global.
  for (const char* name : {"probe_call", "probe_call_count", "probe_error", "probe_pushfstring", "probe_first_use_race",
                           "probe_throw"})
    text += std::string(name) + " = Engine.native('" + probe_so() + "', '" + name + "')\n";
  return text;
}

std::string loader_so() { return MOX_LOADER_SO; }
std::string probe_so() { return MOX_PROBE_SO; }

void expect_lua_checks(const RunResult& result, const char* file, int line) {
  bool done = false;
  for (const auto& text : lines_of(result.err)) {
    // The failures are reported at the caller's file and line and do not stop the test, so one run
    // shows them all. substr(14) cuts off the 14 characters of the prefix.
    if (text.rfind("CHECK FAILED: ", 0) == 0)
      ADD_FAILURE_AT(file, line) << text.substr(14);
    if (text.rfind("CHECKS DONE ", 0) == 0) done = true;
  }
  // A script that stops early may have printed no failed check, so the missing end marker counts
  // as a failure of its own.
  if (!done)
    ADD_FAILURE_AT(file, line) << "the engine script did not reach T.done()\nstdout:\n"
                               << result.out << "\nstderr:\n" << result.err;
}

}  // namespace moxtest
