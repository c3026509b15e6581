// moxtool test: a game folder's mods run in the game (or the stand-in game that ships with the
// tool) with the loader preloaded; what went wrong is read back from the log and the exit.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>

#include "game_run.h"
#include "log_reader.h"
#include "process.h"
#include "tool.h"
#include "tweaker/wrenloader.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;

struct ModError {
  std::string file;  // empty when the error names no place
  int line = 0;
  std::string message;
};

struct Report {
  std::vector<ModError> mod_errors;
  std::vector<std::string> errors, warnings;
  std::string crash;  // first line of a crash report written by this run
  ChildResult run;
};

// A Lua error names its chunk and line: "mods/x/y.lua:12: message".
bool lua_error_of(const std::string& text, bool anywhere, ModError& error) {
  static const std::regex place("([^\\s:'\"()]+\\.lua):([0-9]+): (.*)");
  std::smatch match;
  const bool found = anywhere ? std::regex_search(text, match, place)
                              : std::regex_match(text, match, place);
  if (!found) return false;
  error = ModError{match[1], std::atoi(match[2].str().c_str()), match[3]};
  return true;
}

// The file of a Wren module, as the loader would look for it.
std::string wren_file(const std::string& module) {
  vldhook::wren::VMLock lock = vldhook::wren::lock_wren_vm();
  return vldhook::wren::module_file(module);
}

// Wren errors are logged as "[WREN ERR] module:line ] message". A runtime error comes first
// with no module ("<unknown>:-1"), then one line per stack frame, innermost first: the first
// frame is where it happened. The line "[WREN ERR] raised by mod '<mod>' (module <module>)"
// after an error's first line names the mod and is part of the error.
class WrenErrors {
 public:
  explicit WrenErrors(std::vector<ModError>& errors) : errors_(errors) {}

  bool take(const std::string& message) {
    static const std::regex form("\\[WREN ERR\\] (.*):(-?[0-9]+) \\] (.*)");
    static const std::regex blame("\\[WREN ERR\\] raised by mod '.*' \\(module .*\\)");
    std::smatch match;
    if (std::regex_match(message, blame)) return true;
    if (!std::regex_match(message, match, form)) {
      finish();
      return false;
    }
    const std::string module = match[1];
    if (module == "<unknown>") {
      finish();
      pending_ = ModError{"", 0, match[3]};
      in_frames_ = true;
    } else if (!in_frames_) {
      errors_.push_back(ModError{wren_file(module), std::atoi(match[2].str().c_str()), match[3]});
    } else if (pending_ && module != "__root") {
      // "__root" is the loader's own entry into the VM, no file of a mod.
      pending_->file = wren_file(module);
      pending_->line = std::atoi(match[2].str().c_str());
      errors_.push_back(*pending_);
      pending_.reset();
    }
    return true;
  }

  // Ends a runtime error's frames; one without any is reported without a place.
  void finish() {
    if (pending_) errors_.push_back(*pending_);
    pending_.reset();
    in_frames_ = false;
  }

 private:
  std::vector<ModError>& errors_;
  std::optional<ModError> pending_;
  bool in_frames_ = false;
};

struct FileStamp {
  bool exists = false;
  struct timespec modified {};
  off_t size = 0;
};

FileStamp stamp(const std::string& path) {
  FileStamp result;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return result;
  result.exists = true;
  result.modified = info.st_mtim;
  result.size = info.st_size;
  return result;
}

bool changed(const FileStamp& before, const FileStamp& after) {
  return after.exists && (!before.exists || after.size != before.size ||
                          after.modified.tv_sec != before.modified.tv_sec ||
                          after.modified.tv_nsec != before.modified.tv_nsec);
}

// Each distinct error once: the game hands every XML file to the same tweaks, so one broken
// tweak fails again and again.
void drop_repeats(std::vector<ModError>& errors) {
  std::vector<ModError> kept;
  for (const ModError& e : errors) {
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const ModError& k) {
      return k.file == e.file && k.line == e.line && k.message == e.message;
    });
    if (!seen) kept.push_back(e);
  }
  errors = kept;
}

void read_output(Report& report) {
  WrenErrors wren(report.mod_errors);
  for (const LogEntry& entry : newest_run(read_log(report.run.out))) {
    const std::string first = entry.first_line();
    if (wren.take(entry.message)) continue;
    // Tracebacks are logged one error line a frame: they belong to the error before them.
    if (entry.type == "FATAL ERROR" &&
        (first.empty() || first[0] == '\t' || first == "stack traceback:" || first == "End of stack trace"))
      continue;
    ModError error;
    // Errors of protected calls are logged at the error level, and the framework's reports of a
    // failed mod at the warning level, with the place anywhere in the line; a failed
    // callback's error is a Log line that is the Lua message itself.
    if ((is_problem(entry) && lua_error_of(first, true, error)) ||
        (entry.type == "Log" && lua_error_of(first, false, error))) {
      report.mod_errors.push_back(error);
      continue;
    }
    if (entry.type == "FATAL ERROR") report.errors.push_back(first);
    if (entry.type == "WARNING") report.warnings.push_back(first);
  }
  wren.finish();
  drop_repeats(report.mod_errors);
  // The game's own script errors are written to standard error.
  std::istringstream err(report.run.err);
  for (std::string line; std::getline(err, line);) {
    const std::string kScript = "engine script error: ";
    if (line.compare(0, kScript.size(), kScript) != 0) continue;
    ModError error;
    if (!lua_error_of(line.substr(kScript.size()), true, error)) error.message = line.substr(kScript.size());
    report.mod_errors.push_back(error);
  }
}

std::string place_of(const ModError& error) {
  return error.file.empty() ? "" : error.file + ":" + std::to_string(error.line) + ": ";
}

std::string json_list(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (size_t i = 0; i < texts.size(); ++i) text += (i ? "," : "") + json_string(texts[i]);
  return text + "]";
}

int run_test(const std::vector<std::string>& words) {
  const Args args(words, {{"frames", true}, {"seconds", true}, {"library", true}, {"timeout", true},
                          {"json"}, {"output"}});
  args.expect_positional(1, 1, "GAMEDIR");
  const std::string game = absolute_path(args.positional()[0]);
  std::error_code error;
  if (!fs::is_directory(game, error)) throw Failure(args.positional()[0] + ": not a folder");
  if (args.flag("frames") && args.flag("seconds")) throw UsageError("give --frames or --seconds, not both");
  const long seconds = args.number("seconds", 0, 1, 86400);
  // A paced run needs a frame for every sixtieth of its seconds, and a little more.
  const long frames = seconds ? seconds * 60 + 60 : args.number("frames", 5, 0, 1000000);
  const long timeout = args.number("timeout", std::max(120L, seconds + 60), 1, 86400 * 2);
  GameRunSettings settings;
  settings.frames = frames;
  settings.seconds = seconds;
  settings.timeout = timeout;
  if (args.flag("library")) settings.library = absolute_path(args.value("library"));
  const std::string crash_file = game + "/mods/logs/crash.txt";
  const FileStamp before = stamp(crash_file);
  Report report;
  const GameRun run_of_game = run_game_folder(game, settings);
  const std::string& executable = run_of_game.executable;
  report.run = run_of_game.result;
  read_output(report);
  if (!fs::is_directory(game + "/mods/base", error))
    report.errors.insert(report.errors.begin(), "no mods/base/ in the game folder: the loader starts no "
                                                "mods; install the mod framework there");
  if (changed(before, stamp(crash_file))) {
    try {
      const std::string text = read_file(crash_file);
      report.crash = text.substr(0, text.find('\n'));
    } catch (const Failure&) {
      report.crash = "(mods/logs/crash.txt cannot be read)";
    }
  }
  if (args.flag("output")) std::cerr << report.run.out << report.run.err;

  const ChildResult& run = report.run;
  // Every warning and error line counts: the framework reports a failed mod at the warning
  // level and goes on, and the game still exits with 0.
  const bool passed = report.mod_errors.empty() && report.errors.empty() && report.warnings.empty() &&
                      report.crash.empty() && run.status == 0 && !run.timed_out;
  if (args.flag("json")) {
    std::string mods = "[";
    for (size_t i = 0; i < report.mod_errors.size(); ++i) {
      const ModError& e = report.mod_errors[i];
      mods += (i ? "," : "") + std::string("{\"file\":") + (e.file.empty() ? "null" : json_string(e.file)) +
              ",\"line\":" + (e.file.empty() ? "null" : std::to_string(e.line)) +
              ",\"message\":" + json_string(e.message) + "}";
    }
    out() << "{\"game\":" << json_string(executable) << ",\"mod_errors\":" << mods
          << "],\"errors\":" << json_list(report.errors) << ",\"warnings\":" << json_list(report.warnings)
          << ",\"crash\":" << (report.crash.empty() ? "null" : json_string(report.crash))
          << ",\"status\":" << (run.status >= 0 ? std::to_string(run.status) : "null")
          << ",\"signal\":" << (run.signal ? std::to_string(run.signal) : "null")
          << ",\"timed_out\":" << (run.timed_out ? "true" : "false")
          << ",\"passed\":" << (passed ? "true" : "false") << "}\n";
    return passed ? 0 : 1;
  }
  for (const ModError& e : report.mod_errors) out() << "mod error: " << place_of(e) << e.message << "\n";
  for (const std::string& line : report.errors) out() << "error: " << line << "\n";
  for (const std::string& line : report.warnings) out() << "warning: " << line << "\n";
  if (!report.crash.empty()) out() << "crash: " << report.crash << "\n";
  out() << "exit: " << exit_text(run, timeout) << "\n";
  out() << (passed ? "passed" : "failed") << "\n";
  return passed ? 0 : 1;
}

}  // namespace

const Command kTestCommand = {
    "test", "runs a game folder's mods in the stand-in game and reports what failed",
    "usage: moxtool test GAMEDIR [--frames N | --seconds S] [--library PATH] [--timeout SECONDS]\n"
    "                            [--json] [--output]\n"
    "\n"
    "Runs GAMEDIR's vorlund_release, or the stand-in game that ships with the tool when the\n"
    "folder has none, with the loader preloaded (after anything LD_PRELOAD already holds), in\n"
    "a temporary folder of links to GAMEDIR (the mods, assets and mods/logs/ are the folder's\n"
    "own; the loader writes the day's log there). As the game does when it starts, an XML file\n"
    "is parsed first (moxtool/start.xml), so the Wren side starts; then the folder's\n"
    "engine/main.lua runs, if it has one. Frames are paced at 60 a second, as in the game, so\n"
    "HTTP replies and other background results arrive: N frames (default 5), or S seconds.\n"
    "\n"
    "Then it prints, one line each:\n"
    "  mod error: FILE:LINE: MESSAGE   Lua and Wren errors of the mods, the framework's warnings\n"
    "                                  naming a Lua place, the game's own script errors\n"
    "  error: MESSAGE                  the run's other error lines\n"
    "  warning: MESSAGE                the run's other warning lines\n"
    "  crash: FIRST LINE               when the run wrote mods/logs/crash.txt\n"
    "  exit: status N | signal N (NAME) | stopped after N seconds\n"
    "and finally 'passed' or 'failed'. A folder without mods/base/ fails.\n"
    "\n"
    "  --frames    frames to run (default 5)\n"
    "  --seconds   seconds to run instead\n"
    "  --library   the loader to preload (default: the one that ships with the tool)\n"
    "  --timeout   seconds before the game is stopped (default 120, or S + 60)\n"
    "  --json      {game, mod_errors: [{file, line, message}], errors, warnings, crash,\n"
    "              status, signal, timed_out, passed}\n"
    "  --output    also copy the game's whole output to standard error\n"
    "\n"
    "Exit status 1 when the run logged any warning or error, crashed, or the game did not\n"
    "exit with 0.\n",
    run_test};

}  // namespace moxtool
