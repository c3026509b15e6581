// The tool's frame: command-line reading, dispatch to the subcommands, exit statuses, the
// loader's log kept out of game folders, JSON text and the progress bar.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "tool.h"
#include "util/logging.h"

namespace moxtool {

namespace fs = std::filesystem;

namespace {

const Command* const kCommands[] = {
    &kHashCommand,  &kIdstringCommand, &kScriptdataCommand, &kFontCommand, &kBundleCommand,
    &kWrenCommand,  &kTweakCommand,    &kTestCommand,       &kDoctorCommand, &kModsCommand,
};

void print_overview(std::ostream& stream) {
  stream << "usage: moxtool COMMAND [ARGS...]\n"
            "       moxtool --version | --help\n"
            "\n"
            "The mod loader's own algorithms on the command line: what they compute is what the\n"
            "loader computes in the game.\n"
            "\n"
            "commands:\n";
  for (const Command* command : kCommands) {
    std::string name = command->name;
    // Pads each name to 12 columns so that the summaries line up; a name longer than 12 characters
    // would be cut off.
    name.resize(12, ' ');
    stream << "  " << name << command->summary << "\n";
  }
  stream << "\n'moxtool COMMAND --help' describes one command.\n";
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Looked at before Args reads the words, so help is shown even when the other arguments are wrong.
// Words after "--" are plain arguments and do not count.
bool asks_for_help(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (word == "--help" || word == "-h") return true;
  }
  return false;
}

std::string own_directory() {
  std::error_code error;
  // The link names the running executable itself, so the result does not depend on the working
  // directory or on how the tool was called.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

// The installed file next to the tool, else the build's.
std::string find_beside_or_built(const char* name, const char* built) {
  std::error_code error;
  const std::string beside = own_directory() + "/" + name;
  if (fs::is_regular_file(beside, error)) return beside;
  if (fs::is_regular_file(built, error)) return built;
  return "";
}

// Passes on the log's warning and error lines (with the lines that continue them) and drops
// the rest. A line that starts a log entry begins with its time, "hh:mm:ss AM ".
class LogFilter : public std::streambuf {
 public:
  // The target is borrowed, not owned, and must live as long as the filter.
  explicit LogFilter(std::streambuf* target) : target_(target) {}

 protected:
  // The filter sets up no buffer of its own, so characters arrive here one at a time. A line is
  // judged only when its newline comes, as its kind cannot be known earlier.
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    line_ += static_cast<char>(c);
    if (c == '\n') {
      // The time "hh:mm:ss AM" fills positions 0 to 10, so the level must begin at 11; the same
      // words later in a message do not count. Lines that start no entry leave keep_ alone and
      // share the fate of the entry before them.
      if (starts_entry(line_)) keep_ = line_.find(" WARNING: ") == 11 || line_.find(" FATAL ERROR: ") == 11;
      if (keep_) target_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
      line_.clear();
    }
    return c;
  }

  int sync() override { return target_->pubsync(); }

 private:
  static bool starts_entry(const std::string& line) {
    // The length is tested first, so the fixed positions after it exist.
    return line.size() > 12 && line[2] == ':' && line[5] == ':' && line[8] == ' ' &&
           (line.compare(9, 2, "AM") == 0 || line.compare(9, 2, "PM") == 0);
  }

  std::streambuf* target_;
  std::string line_;
  // Starts as false, so lines that come before the first log entry are dropped.
  bool keep_ = false;
};

// Passes everything on and keeps a copy, which the command reads back.
class LogCopy : public std::streambuf {
 public:
  explicit LogCopy(std::streambuf* target) : target_(target) {}
  const std::string& text() const { return text_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    text_ += static_cast<char>(c);
    return target_->sputc(static_cast<char>(c));
  }

  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string text_;
};

LogCopy& log_copy() {
  // Never destroyed, like the filter: std::cout may write to it until the very end.
  static LogCopy* const copy = new LogCopy(std::cerr.rdbuf());
  return *copy;
}

// Runs inside a signal handler, where streams and allocation are not allowed, so it uses only
// write and _exit.
extern "C" void on_abort(int) {
  static const char message[] = "moxtool: stopped by the loader (see the error line above)\n";
  ssize_t ignored = ::write(2, message, sizeof message - 1);
  (void)ignored;
  // Returning would let abort() go on and end the process by the signal; this gives status 1
  // instead. Destructors and stream flushes are skipped.
  _exit(1);
}

}  // namespace

Args::Args(const std::vector<std::string>& words, const std::vector<OptionSpec>& options) {
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only words starting with two dashes are options, so "-" and "-x" count as positional, as
    // does everything after a bare "--".
    if (options_ended || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    const size_t equals = word.find('=');
    // For "--frames=3" the equals sign is at 8, so 6 characters from position 2 give "frames".
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos
                                                                        : equals - 2);
    const OptionSpec* wanted = nullptr;
    for (const OptionSpec& option : options)
      if (option.name == name) wanted = &option;
    if (!wanted) throw UsageError("unknown option --" + name);
    if (!wanted->takes_value) {
      if (equals != std::string::npos) throw UsageError("--" + name + " takes no value");
      values_[name] = "";
      continue;
    }
    if (equals != std::string::npos) {
      // Only the first "=" splits, so the value may contain more of them, and "--out=" gives an
      // empty value.
      values_[name] = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      // The next word is taken as it is, even if it starts with dashes, and the loop skips it.
      // When an option is repeated the last value stays.
      values_[name] = words[++i];
    } else {
      throw UsageError("--" + name + " needs a value");
    }
  }
}

// The fallback stands in only for an option that was not given; one given as empty returns the
// empty string.
std::string Args::value(const std::string& name, const std::string& fallback) const {
  auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

long Args::number(const std::string& name, long fallback, long minimum, long maximum) const {
  auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  const std::string& text = found->second;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older value would look like an error
  // here.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then stops at the terminating zero just as after
  // a good number. For "3x" it stops at the x, which is refused.
  if (text.empty() || *end != '\0' || errno != 0 || parsed < minimum || parsed > maximum)
    throw UsageError("--" + name + " must be a whole number from " + std::to_string(minimum) +
                     " to " + std::to_string(maximum) + ", not '" + text + "'");
  return parsed;
}

void Args::expect_positional(size_t minimum, size_t maximum, const std::string& what) const {
  if (positional_.size() < minimum) throw UsageError("missing " + what);
  // Positions count from 0, so index maximum is the first word too many. SIZE_MAX as maximum means
  // no limit.
  if (positional_.size() > maximum)
    throw UsageError("unexpected argument '" + positional_[maximum] + "'");
}

// Keeps the tool's results on standard output while std::cout is redirected for the loader's log.
// The buffer is taken at the first call, so that call must come before any redirection; run()
// makes it at its start.
std::ostream& out() {
  static std::ostream stream(std::cout.rdbuf());
  return stream;
}

void route_loader_log(LoaderLog route) {
  out();  // bound to standard output before std::cout is turned away from it
  // Never destroyed: std::cout is flushed at exit after every static object of ours is gone.
  static LogFilter* const filter = new LogFilter(std::cerr.rdbuf());
  static std::streambuf* const standard_output = std::cout.rdbuf();
  static bool logger_made = false;
  if (route == LoaderLog::kStdout) std::cout.rdbuf(standard_output);
  if (route == LoaderLog::kStderr) std::cout.rdbuf(&log_copy());
  if (route == LoaderLog::kProblems) std::cout.rdbuf(filter);
  if (logger_made) return;
  logger_made = true;
  std::error_code error;
  std::string folder = (fs::temp_directory_path(error) / "moxtool-log-XXXXXX").string();
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || !mkdtemp(folder.data()) || ::chdir(folder.c_str()) != 0) {
    if (here >= 0) ::close(here);
    throw Failure("cannot make a temporary folder for the loader's log file");
  }
  // The logger opens its file at its first use, relative to the working directory: that is
  // here, and the file is closed again at once.
  vldhook::Logging::Logger::Instance().Close();
  const bool back = ::fchdir(here) == 0;
  ::close(here);
  fs::remove_all(folder, error);
  if (!back) throw Failure("cannot return to the working directory");
}

const std::string& loader_log_text() {
  std::cout.flush();
  return log_copy().text();
}

void exit_on_loader_abort() { ::signal(SIGABRT, on_abort); }

std::string read_file(const std::string& path) {
  std::error_code error;
  // On Linux a folder can be opened for reading and only the read fails, so it is caught here with
  // a clear reason.
  if (fs::is_directory(path, error)) throw Failure(path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only a bad input stream is an error. An empty file sets the fail bit on bytes, which is not
  // looked at, and gives an empty string.
  if (in.bad()) throw Failure(path + ": read error");
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw Failure(path + ": " + std::strerror(errno));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because buffered bytes may reach the disk only now, and a full disk
  // would otherwise go unnoticed.
  file.close();
  if (!file) throw Failure(path + ": write error");
}

void enter_directory(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) throw Failure(path + ": not a folder");
  // Changes the folder for the whole process, so relative paths that are needed later must go
  // through absolute_path first.
  if (::chdir(path.c_str()) != 0) throw Failure(path + ": " + std::strerror(errno));
}

std::string absolute_path(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  std::string text = absolute.lexically_normal().string();
  // Normalizing "." leaves a trailing slash on the working directory, which is dropped here; the
  // size test keeps "/" itself. Symbolic links are not resolved.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string loader_library() { return find_beside_or_built("libmox.so", MOX_BUILD_LOADER); }
std::string stand_in_game() { return find_beside_or_built("vorlund_release", MOX_BUILD_HOST); }

std::string lua_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c < 0x20) {
      // Three digits, so that a digit after the escape is not read as part of it.
      const std::string code = std::to_string(c);
      quoted += "\\" + std::string(3 - code.size(), '0') + code;
      continue;
    }
    quoted += static_cast<char>(c);
  }
  return quoted + "\"";
}

// Returns the text with its quotes. Valid UTF-8 is copied and any other byte is escaped, so the
// result is valid UTF-8 even for arbitrary bytes.
std::string json_string(const std::string& bytes) {
  std::string text = "\"";
  size_t i = 0;
  auto escape_byte = [&](unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\u%04x", c);
    text += code;
  };
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      text += "\\n", ++i;
    } else if (c == '\t') {
      text += "\\t", ++i;
    } else if (c == '\r') {
      text += "\\r", ++i;
    } else if (c < 0x20 || c == 0x7f) {
      escape_byte(c), ++i;
    } else if (c < 0x80) {
      text += static_cast<char>(c), ++i;
    } else {
      // A whole UTF-8 sequence passes as it is; a stray byte is written as its code point.
      const size_t need = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // Bytes from 0xf5 up get a length of 3 from the line above, so they are refused here; 0x80
      // to 0xc1 cannot start a sequence and have length 0. The size test keeps the loop below
      // inside the string.
      bool valid = need != 0 && c < 0xf5 && i + need <= bytes.size();
      for (size_t k = 1; valid && k < need; ++k)
        valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
      if (valid && need == 3) {
        const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
        // After 0xe0 a second byte under 0xa0 would be an overlong form, and after 0xed one from
        // 0xa0 up would be a surrogate; UTF-8 allows neither.
        valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
      }
      if (valid && need == 4) {
        const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
        // After 0xf0 a second byte under 0x90 is overlong, and after 0xf4 one from 0x90 up lies
        // beyond U+10FFFF.
        valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
      }
      if (valid) {
        text.append(bytes, i, need);
        i += need;
      } else {
        escape_byte(c), ++i;
      }
    }
  }
  return text + "\"";
}

Progress::Progress(const std::string& label, size_t total)
    : label_(label), total_(total), shown_(total > 1 && ::isatty(2) == 1) {
  // Shows the empty bar at once, before the first step is finished.
  draw();
}

Progress::~Progress() {
  // Blanks the widest line drawn and returns to its start, so the next message begins on a clean
  // line.
  if (shown_ && drawn_ > 0) std::fprintf(stderr, "\r%*s\r", drawn_, "");
}

void Progress::step() {
  ++done_;
  draw();
}

void Progress::draw() {
  // Also guards the division below: a total of 0 is never shown.
  if (!shown_) return;
  constexpr int kBar = 30;
  // Multiplies before dividing, as whole numbers would otherwise give 0 until the end: 5 of 60
  // gives 150 / 60, so 2 signs.
  const int filled = static_cast<int>(done_ * kBar / total_);
  // Skips steps that would not lengthen the bar, so thousands of entries cost only a few dozen
  // writes; the last step is drawn regardless to show the full count.
  if (filled == last_width_ && done_ != total_) return;
  last_width_ = filled;
  const int width = std::fprintf(stderr, "\r%s [%.*s%*s] %zu/%zu", label_.c_str(), filled,
                                 "##############################", kBar - filled, "", done_, total_);
  if (width > drawn_) drawn_ = width;
  std::fflush(stderr);
}

const char* version() { return MOX_VERSION; }

// Returns 2 for wrong usage, 1 for a failure, and otherwise what the command returned.
int run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  out();
  if (words.empty()) {
    print_overview(std::cerr);
    return 2;
  }
  if (words[0] == "--version") {
    out() << "moxtool " << version() << "\n";
    return 0;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    print_overview(out());
    return 0;
  }
  const Command* command = nullptr;
  for (const Command* candidate : kCommands)
    if (words[0] == candidate->name) command = candidate;
  if (!command) {
    std::cerr << "moxtool: unknown command '" << words[0] << "' (see 'moxtool --help')\n";
    return 2;
  }
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (asks_for_help(rest)) {
    out() << command->help;
    return 0;
  }
  int status = 1;
  try {
    // Each command starts with only warnings and errors of the log shown, on stderr. It is inside
    // the try because making the temporary folder can fail.
    route_loader_log(LoaderLog::kProblems);
    status = command->run(rest);
  } catch (const UsageError& e) {
    // Results already printed are flushed first, so they come before the message when both streams
    // share a terminal.
    out().flush();
    std::cerr << "moxtool: " << command->name << ": " << e.what() << " (see 'moxtool "
              << command->name << " --help')\n";
    return 2;
  } catch (const std::exception& e) {
    out().flush();
    // Only the first line is kept, so an exception with a longer text still gives a one-line
    // message.
    std::cerr << "moxtool: " << command->name << ": " << first_line(e.what()) << "\n";
    return 1;
  }
  out().flush();
  return status;
}

}  // namespace moxtool
