// Runs of the moxtool executable for the tests: in a game folder as working directory, output
// and status captured, and what the tests compare the tool's results with.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "game_folder.h"

namespace moxtooltest {

// Runs moxtool with `args` in `cwd` (a sanitized build's runtime preloaded, so that the stand-in
// game the tool starts can take a sanitized loader).
moxtest::RunResult run_tool(const moxtest::GameFolder& cwd, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});

std::string tool_exe();

// Lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

// `text` as a Lua string literal.
std::string lua_string(const std::string& text);

}  // namespace moxtooltest
