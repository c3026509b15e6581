// Runs hostile inputs and mutated copies of every test script through the fuzzing step: each
// must end in a compile or runtime error or success, never a crash (this matters most in the
// sanitizer build), and budgets must stop runaway programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fuzz_entry.h"

namespace fs = std::filesystem;

namespace {

// Passes the length along with the bytes, so embedded NULs reach the fuzzing step.
int runSource(const std::string& source) {
  return wren::fuzzOne(reinterpret_cast<const uint8_t*>(source.data()), source.size());
}

// Each level opens a class and a static method, and the second loop closes both. The brackets
// therefore balance, and what a large depth tests is the nesting itself.
std::string nestedClasses(int depth) {
  std::string source;
  for (int i = 0; i < depth; ++i) source += "class C" + std::to_string(i) + " {\n static f() {\n";
  for (int i = 0; i < depth; ++i) source += "}\n}\n";
  return source;
}

TEST(WrenFuzzCorpus, HostileProgramsEndInErrors) {
  struct Case {
    std::string source;
    int result;
  };
  // The expected results are 0 for success, 1 for a compile error and 2 for a runtime error, which
  // includes an exhausted budget.
  const std::vector<Case> cases = {
      {std::string(20000, '(') + "1" + std::string(20000, ')'), 1},
      {"var x = " + std::string(20000, '[') , 1},
      {std::string(5000, '{') + "\n", 1},
      {nestedClasses(20000), 1},
      {"\"%(\"%(\"%(\"%(\"%(\"%(\"%(\"%(\"%(1)\")\")\")\")\")\")\")\")\"", 1},
      {"while (true) {}", 2},
      // Catching the exhausted budget gains nothing: every later call and loop fails too.
      {"while (true) {\n  Fiber.new {\n    while (true) {}\n  }.try()\n}", 2},
      {"var F = Fn.new { F.call() }\nF.call()", 2},
      {"var s = \"ab\"\nwhile (true) s = s + s", 2},
      {"List.filled(1e12, 0)", 2},
      {"var a = [1]\nwhile (true) a = a + a", 2},
      {"class A is A {}", 2},
      {"import \"meta\" for Meta\nvar E = Fn.new { Meta.eval(\"E.call()\") }\nE.call()", 2},
      {"Fiber.current.transfer()\nFiber.current.call()", 2},
      {"var f = Fiber.new { Fiber.yield() }\nf.call()\nf.transferError(\"x\")", 2},
      {"\xef\xbb\xbf\xff\xfe\x01", 1},
      {"class A {\n  construct new() { super() }\n}\nA.new()", 2},
      {"foreign class F {\n  construct new() {}\n}\nF.new()", 2},
      {"1e99999", 1},
      {"var f = Fiber.new {\n  Fiber.current.call()\n}\nf.transfer()", 2},
      {"var M = Fiber.current\nvar B = Fiber.new { M.transfer() }\nvar A = Fiber.new { B.call() }\n"
       "A.call()\nA.transfer()\nB.transfer()\nnull.unreached", 0},
      {"\"\\U7fffffff\"", 0},
  };
  // Some sources are tens of thousands of bytes long, so a failure prints only the first 80.
  for (const Case& c : cases) EXPECT_EQ(runSource(c.source), c.result) << c.source.substr(0, 80);
}

TEST(WrenFuzzCorpus, MutatedScriptsNeverCrash) {
  // The seed is fixed, but all files draw from one sequence. The mutants of a file therefore also
  // depend on the order in which the directory is walked.
  std::mt19937 random(20240607u);
  int runs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(WREN_TEST_DIR) / "scripts")) {
    if (entry.path().extension() != ".wren") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string original = buffer.str();
    // Twelve rounds apply each of the four edits three times. Empty files are skipped because the
    // position is taken modulo the size.
    for (int i = 0; i < 12 && !original.empty(); ++i) {
      std::string mutant = original;
      size_t at = random() % mutant.size();
      // The position is always inside the text, so the edits below cannot go out of range; copying
      // and erasing stop at the end when fewer bytes remain. The edits overwrite a byte, cut the
      // tail, repeat up to 39 bytes and delete up to 19.
      switch (i % 4) {
        case 0: mutant[at] = static_cast<char>(random() % 256); break;
        case 1: mutant.resize(at); break;
        case 2: mutant.insert(at, mutant.substr(at, random() % 40)); break;
        default: mutant.erase(at, random() % 20); break;
      }
      int result = runSource(mutant);
      // A mutant may still be a valid program, so any of the three outcomes is accepted.
      EXPECT_TRUE(result >= 0 && result <= 2);
      ++runs;
    }
  }
  // Guards against passing without having tested anything: at twelve runs per script, at least
  // nine non-empty scripts must be found.
  EXPECT_GT(runs, 100);
}

}  // namespace
