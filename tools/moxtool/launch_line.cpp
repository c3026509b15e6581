// read_launch_line: the line is cut into commands and words as the shell cuts it, the LD_PRELOAD
// assignment at the start of a command is found, and /bin/sh itself expands that one word (so
// ${LD_PRELOAD:+...}, $HOME and quoting mean exactly what they mean when the game starts). The
// word is handed to the shell as an argument, never spliced into its script, and only once it is
// known to run nothing: no command substitution, and parameter expansions whose braces hold no
// quotes or blanks, where this reader and the shell could disagree on where the word ends.
#include "launch_line.h"

#include <cctype>
#include <cstring>

#include "process.h"
#include "tool.h"

namespace moxtool {

namespace {

// Stands for what Steam has put in LD_PRELOAD (its overlay) when the line runs.
const char* const kEarlier = "/moxtool-doctor/earlier-preload.so";

using ShellCommand = std::vector<std::string>;  // its words as written (quotes and all)

// Cuts `line` into commands (at unquoted ; & | ( ) and line ends) and words (at unquoted
// blanks; < and > end a word too). False for a quote that is not closed.
bool cut_commands(const std::string& line, std::vector<ShellCommand>& commands) {
  ShellCommand command;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) command.push_back(word);
    word.clear();
  };
  auto end_command = [&] {
    end_word();
    if (!command.empty()) commands.push_back(command);
    command.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      end_word();
    } else if (std::strchr("\n;&|()", c)) {
      end_command();
    } else if (c == '<' || c == '>') {
      end_word();
    } else if (c == '\\') {
      word += c;
      if (i + 1 < line.size()) word += line[++i];
    } else if (c == '\'') {
      const size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word += line.substr(i, close - i + 1);
      i = close;
    } else if (c == '"') {
      size_t k = i + 1;
      while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
      if (k >= line.size()) return false;
      word += line.substr(i, k - i + 1);
      i = k;
    } else {
      word += c;
    }
  }
  end_command();
  return true;
}

// Whether `word` assigns a variable: NAME= with NAME unquoted.
bool assigns(const std::string& word, std::string& name) {
  const size_t equals = word.find('=');
  if (equals == 0 || equals == std::string::npos) return false;
  for (size_t i = 0; i < equals; ++i)
    if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) return false;
  if (std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  name = word.substr(0, equals);
  return true;
}

// Why the shell must not evaluate `value`, or "".
std::string unsafe(const std::string& value) {
  if (value.find('`') != std::string::npos || value.find("$(") != std::string::npos)
    return "the LD_PRELOAD value holds a command substitution ($(...) or `...`), which would run "
           "a command: not evaluated; write the library's path itself";
  for (size_t at = value.find("${"); at != std::string::npos; at = value.find("${", at + 2)) {
    size_t k = at + 2;
    while (k < value.size() && (std::isalnum(static_cast<unsigned char>(value[k])) ||
                                std::strchr("_:+-=?#%/.~$@*", value[k])))
      ++k;
    if (k >= value.size() || value[k] != '}')
      return "the LD_PRELOAD value holds a ${...} with quotes, blanks or braces inside: not "
             "evaluated; write it as LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}/path/to/libmox.so\"";
  }
  return "";
}

std::vector<std::string> split(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text + separators[0]) {
    if (std::strchr(separators, c)) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

}  // namespace

LaunchLine read_launch_line(const std::string& line, const std::string& folder) {
  LaunchLine result;
  std::vector<ShellCommand> commands;
  if (!cut_commands(line.substr(0, line.find("%command%")), commands)) {
    result.problem = "a quote is not closed";
    return result;
  }
  // The assignments in front of a command are what its environment gets; the last one wins.
  std::string assignment;
  for (const ShellCommand& command : commands)
    for (const std::string& word : command) {
      std::string name;
      if (!assigns(word, name)) break;
      if (name == "LD_PRELOAD") assignment = word;
    }
  if (assignment.empty()) return result;
  result.sets = true;
  result.problem = unsafe(assignment);
  if (!result.problem.empty()) return result;

  // LD_PRELOAD is a plain shell variable here, so the shell itself preloads nothing.
  const ChildResult run = run_child(
      {"/bin/sh", "-c", "LD_PRELOAD=$2; eval \"$1\" || exit 3; printf '%s' \"$LD_PRELOAD\"",
       "moxtool-doctor", assignment, kEarlier},
      folder, {{"LD_PRELOAD", std::nullopt}, {"PWD", folder}}, 10);
  if (run.status != 0) {
    const std::string why = run.err.substr(0, run.err.find('\n'));
    result.problem = "the shell cannot read its LD_PRELOAD assignment" + (why.empty() ? "" : ": " + why);
    return result;
  }
  for (const std::string& path : split(run.out, ":")) {
    if (path == kEarlier)
      result.appends = true;
    else
      result.paths.push_back(path);
  }
  for (const std::string& entry : split(run.out, ": \t"))
    if (entry != kEarlier) result.entries.push_back(entry);
  return result;
}

}  // namespace moxtool
