// moxtool: the loader's own units on the command line. This header is what the subcommands
// share: the parsed command line, failures, result output, JSON text and the progress bar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace moxtool {

// A failure of the command: "moxtool: <message>" on standard error, exit status 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line the command cannot take: the message and a pointer to --help, status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One subcommand's options: each is a flag or takes a value ("--out DIR" or "--out=DIR").
struct OptionSpec {
  std::string name;  // without the leading "--"
  bool takes_value = false;
};

class Args {
 public:
  // Reads `words` against `options`; "--" ends the options. Throws UsageError.
  Args(const std::vector<std::string>& words, const std::vector<OptionSpec>& options);

  const std::vector<std::string>& positional() const { return positional_; }
  bool flag(const std::string& name) const { return values_.count(name) != 0; }
  // The option's value, or `fallback` when it was not given.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  // An integer option in [minimum, maximum]; UsageError for anything else.
  long number(const std::string& name, long fallback, long minimum, long maximum) const;
  // UsageError unless there are between `minimum` and `maximum` positional arguments.
  void expect_positional(size_t minimum, size_t maximum, const std::string& what) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
};

// Standard output as it was when the tool started: results go here. The loader writes its log
// lines to std::cout, which route_loader_log turns elsewhere.
std::ostream& out();

// Where the loader's log lines go. Never to a log file: the first line would otherwise open
// mods/logs/<date>_log.txt in whatever folder is current, a player's game folder included.
enum class LoaderLog {
  kStdout,    // every line on standard output (the output of a Wren script)
  kStderr,    // every line on standard error
  kProblems,  // only warning and error lines, on standard error
};
void route_loader_log(LoaderLog route);
// The lines the loader wrote while routed to kStderr, as written.
const std::string& loader_log_text();

// The loader's fatal paths end in abort(): turned into exit status 1 after the log line that
// said why, instead of a core dump.
void exit_on_loader_abort();

// The file's bytes; Failure naming the path and the reason.
std::string read_file(const std::string& path);
// Writes the bytes, creating nothing but the file; Failure naming the path and the reason.
void write_file(const std::string& path, const std::string& bytes);
// Changes the working directory; Failure when it cannot.
void enter_directory(const std::string& path);
// `path` made absolute against the working directory (not resolved).
std::string absolute_path(const std::string& path);

// A name as the loader's Lua functions take it: "#" and 16 hex digits is the idstring itself
// ("!" after them reverses the bytes), anything else is hashed. Failure for a malformed one.
uint64_t lua_idstring(const std::string& text);

// Where the tool finds the loader and the stand-in game: next to its own executable when
// installed, else where the build put them. Empty when neither exists.
std::string loader_library();
std::string stand_in_game();

// A Lua string literal of `text` (control bytes as decimal escapes).
std::string lua_string(const std::string& text);

// A JSON string literal of `bytes`; bytes that are not valid UTF-8 become \u00XX.
std::string json_string(const std::string& bytes);

// A progress bar on standard error, drawn only when standard error is a terminal.
class Progress {
 public:
  Progress(const std::string& label, size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void step();

 private:
  void draw();
  std::string label_;
  size_t total_;
  size_t done_ = 0;
  bool shown_;
  int last_width_ = -1;  // the bar's filled part when last drawn
  int drawn_ = 0;        // the longest line drawn, cleared at the end
};

// One subcommand: its name, one-line summary, full help text, and entry point (the words after
// the subcommand's name). Returns the exit status.
struct Command {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(const std::vector<std::string>& words);
};

// The subcommands, each in its own unit.
extern const Command kHashCommand;
extern const Command kIdstringCommand;
extern const Command kScriptdataCommand;
extern const Command kFontCommand;
extern const Command kBundleCommand;
extern const Command kWrenCommand;
extern const Command kTweakCommand;
extern const Command kTestCommand;
extern const Command kDoctorCommand;
extern const Command kModsCommand;

// The whole tool: dispatch, --help, --version and the exit statuses.
int run(int argc, char** argv);

// The project's version, shared with the loader's build.
const char* version();

}  // namespace moxtool
