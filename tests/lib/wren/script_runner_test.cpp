// Runs every script under scripts/ through wren_run and compares output, errors and exit code
// with the expectations written in the script.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "script_expectations.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A final newline adds no empty element, so "a\n" and "a" both give one line, while "a\n\n" gives
// two.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Paths are relative to the test directory, beginning with scripts/, and serve both as the
// runner's argument and as the source of the test name.
std::vector<std::string> allScripts() {
  std::vector<std::string> scripts;
  fs::path root = fs::path(WREN_TEST_DIR) / "scripts";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".wren") continue;
    std::string relative = fs::relative(entry.path(), WREN_TEST_DIR).string();
    // Files under a modules directory are there to be imported, not run by themselves. The
    // relative path is searched, so a directory of that name above the test tree has no effect.
    if (relative.find("/modules/") != std::string::npos) continue;
    scripts.push_back(relative);
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(scripts.begin(), scripts.end());
  return scripts;
}

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Every run has its own temporary directory for the three streams, so tests running in parallel do
// not overwrite each other's files.
RunResult runScript(const std::string& relative, const std::string& stdinText) {
  char dir[] = "/tmp/wren_script_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  fs::path outPath = fs::path(dir) / "out";
  fs::path errPath = fs::path(dir) / "err";
  fs::path inPath = fs::path(dir) / "in";
  std::ofstream(inPath) << stdinText;
  // Running from the test directory gives the modules names that begin with ./scripts/, which
  // checkRuntimeError looks for. The redirected paths are absolute, so the cd does not affect
  // them.
  std::string command = "cd '" WREN_TEST_DIR "' && '" WREN_RUN_EXE "' '" + relative + "' <'" +
                        inPath.string() + "' >'" + outPath.string() + "' 2>'" + errPath.string() + "'";
  int status = std::system(command.c_str());
  RunResult result;
  // Death by a signal becomes 128 plus its number, such as 139 for signal 11, and so cannot be
  // mistaken for the expected 0, 65 or 70.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readAll(outPath);
  result.err = readAll(errPath);
  fs::remove_all(dir);
  return result;
}

// Compares in both directions: each expected error must have been reported, and each reported line
// must belong to an expected error. The message text is checked only in the first direction.
void checkCompileErrors(const wrentest::ScriptExpectations& want, const RunResult& run) {
  EXPECT_EQ(run.exitCode, 65) << run.err;
  // Group 1 is the line number and group 2 the text from the word Error onwards, which is what an
  // expectation's message is compared with.
  std::regex pattern(R"(\[.* line (\d+)\] (Error.*))");
  std::vector<std::string> lines = splitLines(run.err);
  for (const wrentest::CompileError& error : want.compileErrors) {
    bool found = false;
    for (const std::string& line : lines) {
      std::smatch m;
      if (!std::regex_match(line, m, pattern)) continue;
      if (std::stoi(m[1]) != error.line) continue;
      if (!error.message.empty() && m[2] != error.message) continue;
      found = true;
    }
    EXPECT_TRUE(found) << "no compile error at line " << error.line << " '" << error.message
                       << "' in:\n" << run.err;
  }
  for (const std::string& line : lines) {
    std::smatch m;
    // Compile failures must print nothing else, so a line of another form ends the check at once.
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << "unexpected stderr line: " << line;
    bool expected = false;
    for (const auto& error : want.compileErrors) expected = expected || error.line == std::stoi(m[1]);
    EXPECT_TRUE(expected) << "unexpected compile error: " << line;
  }
}

void checkRuntimeError(const wrentest::ScriptExpectations& want, const RunResult& run) {
  EXPECT_EQ(run.exitCode, 70) << run.err;
  std::vector<std::string> lines = splitLines(run.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], want.runtimeError);
  // Matches only frames of modules under scripts/, so frames of built-in modules are passed over.
  std::regex frame(R"(\[\./scripts/.* line (\d+)\] in .*)");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, frame)) continue;
    // The first matching frame is the innermost one in a test script, and its line must be the one
    // that carries the expectation comment. The outer frames are not compared.
    EXPECT_EQ(std::stoi(m[1]), want.runtimeErrorLine) << run.err;
    return;
  }
  ADD_FAILURE() << "no stack frame in:\n" << run.err;
}

class ScriptTest : public testing::TestWithParam<std::string> {};

TEST_P(ScriptTest, MatchesExpectations) {
  std::string source = readAll(fs::path(WREN_TEST_DIR) / GetParam());
  wrentest::ScriptExpectations want = wrentest::parseExpectations(source);
  RunResult run = runScript(GetParam(), want.stdinText);
  // Output is compared for failing scripts too, since they may print before the error.
  EXPECT_EQ(splitLines(run.out), want.stdoutLines) << "stdout was:\n" << run.out;
  // Exact standard error is an additional check; the exit code is still judged by the branches
  // below.
  if (!want.stderrLines.empty()) {
    EXPECT_EQ(splitLines(run.err), want.stderrLines);
  }
  if (!want.compileErrors.empty()) {
    checkCompileErrors(want, run);
  } else if (!want.runtimeError.empty()) {
    checkRuntimeError(want, run);
  } else {
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // A successful script must leave standard error empty unless it announces lines there.
    if (want.stderrLines.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

// Test names may hold only letters, digits and underscores, so scripts/list/add.wren becomes
// list_add. Two paths that differ only in replaced characters would get the same name, which
// GoogleTest rejects.
std::string testName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(std::string("scripts/").size());
  name = name.substr(0, name.size() - std::string(".wren").size());
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// The scripts are collected when the test program runs, so a new file becomes a test of its own
// without being listed here.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest, testing::ValuesIn(allScripts()), testName);

}  // namespace
