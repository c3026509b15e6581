// Expectation comments of the script tests.
#include "script_expectations.h"

#include <sstream>

namespace wrentest {
namespace {

// Finds the marker anywhere in the line, so an expectation can follow code. When it is absent,
// rest is left as it was.
bool takeAfter(const std::string& line, const std::string& marker, std::string* rest) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return false;
  *rest = line.substr(at + marker.size());
  return true;
}

}  // namespace

ScriptExpectations parseExpectations(const std::string& source) {
  ScriptExpectations out;
  std::istringstream in(source);
  std::string line;
  int number = 0;
  // A line yields at most one expectation, since the first matching branch wins.
  while (std::getline(in, line)) {
    ++number;
    std::string rest;
    if (takeAfter(line, "// expect:", &rest)) {
      // Drops the one separator after the colon and keeps further spaces. A bare marker stands for
      // an empty output line.
      out.stdoutLines.push_back(rest.empty() ? rest : rest.substr(1));
    } else if (takeAfter(line, "// expect runtime error: ", &rest)) {
      // A later runtime expectation replaces an earlier one, as a run can end in only one.
      out.runtimeError = rest;
      out.runtimeErrorLine = number;
    } else if (takeAfter(line, "// expect error: ", &rest)) {
      out.compileErrors.push_back(CompileError{number, rest});
    } else if (line.find("// expect error") != std::string::npos) {
      // Has to follow the form with a message, whose lines contain this text too.
      out.compileErrors.push_back(CompileError{number, ""});
    } else if (takeAfter(line, "// expect stderr: ", &rest)) {
      out.stderrLines.push_back(rest);
    } else if (takeAfter(line, "// stdin: ", &rest)) {
      // getline removed the line end, so it is put back for the script to read.
      out.stdinText += rest + "\n";
    }
  }
  return out;
}

}  // namespace wrentest
