// Parses the expectations written as comments inside a test script.
#pragma once

#include <string>
#include <vector>

namespace wrentest {

struct CompileError {
  int line;
  std::string message;  // empty: any message on that line
};

struct ScriptExpectations {
  std::vector<std::string> stdoutLines;
  std::vector<CompileError> compileErrors;
  std::string runtimeError;
  int runtimeErrorLine = 0;
  std::vector<std::string> stderrLines;  // exact standard error, when given
  std::string stdinText;                 // fed to the script's standard input
};

// Reads "// expect: text", "// expect error[: message]", "// expect runtime error: message",
// "// expect stderr: line" and "// stdin: text" comments.
ScriptExpectations parseExpectations(const std::string& source);

}  // namespace wrentest
