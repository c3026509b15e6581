// run_tool over the suite's run_host: the tool is one more program run in a game folder.
#include "tool_fixture.h"

#include <cstdio>

namespace moxtooltest {

moxtest::RunResult run_tool(const moxtest::GameFolder& cwd, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  moxtest::RunOptions options;
  options.preload = false;
  options.executable = tool_exe();
  options.args = args;
  options.env = env;
  const std::string runtime = MOX_PRELOAD_RUNTIME;
  // An LD_PRELOAD passed in env wins over the built-in one, and an empty runtime string leaves the
  // variable unset.
  if (!runtime.empty() && !options.env.count("LD_PRELOAD")) options.env["LD_PRELOAD"] = runtime;
  return moxtest::run_host(cwd, options);
}

std::string tool_exe() { return MOX_TOOL_EXE; }

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  // A line shorter than the prefix cannot match, and an empty prefix matches every line.
  for (const std::string& line : moxtest::lines_of(text))
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  return lines;
}

std::string lua_string(const std::string& text) {
  std::string quoted = "\"";
  // The unsigned type keeps bytes from 0x80 up positive, so they print as 128 to 255.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char code[8];
      // Lua reads up to three decimal digits after the backslash, so the code is padded: a newline
      // followed by "1" becomes "\0101", while "\101" would be read as the letter e.
      std::snprintf(code, sizeof code, "\\%03d", c);
      quoted += code;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

}  // namespace moxtooltest
