// The wren_run protocol: module naming, import resolution relative to the importer, output
// streams and exit statuses, checked in a temporary working directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The status is the exit code, or -1 when the command did not exit normally.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each test gets its own directory, writes its scripts there and runs the program with that
// directory as the working directory, so the relative paths in messages are predictable.
class RunnerTest : public testing::Test {
 protected:
  RunnerTest() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/wren_runner_XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~RunnerTest() override { fs::remove_all(dir_); }

  void write(const std::string& relative, const std::string& text) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // runner starts.
    std::ofstream(path) << text;
  }

  std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // limitKib, when given, caps the runner's address space (so the system allocator fails).
  Outcome run(const std::string& args, const std::string& input = "", int limitKib = 0) {
    // Written even when empty, because the shell's redirection needs the file to exist.
    write("stdin.txt", input);
    // The limit is set in the shell and inherited by the runner. The && keeps the runner from
    // starting without the cap if setting it fails.
    std::string cap = limitKib > 0 ? "ulimit -v " + std::to_string(limitKib) + " && " : "";
    // The arguments are not quoted, so a test can pass several or, with an empty string, none.
    std::string command = "cd '" + dir_.string() + "' && " + cap + "'" WREN_RUN_EXE "' " + args +
                          " <stdin.txt >out.txt 2>err.txt";
    int status = std::system(command.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(dir_ / "out.txt"), read(dir_ / "err.txt")};
  }

  fs::path dir_;
};

TEST_F(RunnerTest, ExitStatusesFollowTheOutcome) {
  write("ok.wren", "System.print(\"fine\")");
  write("compile.wren", "var = 1");
  write("runtime.wren", "null.foo");
  // The statuses are 0 for success, 65 for a compile error, 70 for a runtime error, 66 for a
  // script that cannot be read and 64 for wrong usage.
  EXPECT_EQ(run("ok.wren").status, 0);
  EXPECT_EQ(run("compile.wren").status, 65);
  EXPECT_EQ(run("runtime.wren").status, 70);
  EXPECT_EQ(run("missing.wren").status, 66);
  EXPECT_EQ(run("").status, 64);
}

TEST_F(RunnerTest, MessagesNameTheModuleDerivedFromThePath) {
  write("game/scripts/main.wren", "class A {\n  static f() { null.foo }\n}\nA.f()");
  Outcome r = run("game/scripts/main.wren");
  EXPECT_EQ(r.out, "");
  // The module name is the path without its extension, with ./ in front.
  EXPECT_EQ(r.err, "Null does not implement 'foo'.\n"
                   "[./game/scripts/main line 2] in f()\n"
                   "[./game/scripts/main line 4] in (script)\n");
  write("dotted.v1.wren", "var x = ");
  Outcome c = run("./dotted.v1.wren");
  // The file name is cut at its first dot, so dotted.v1.wren becomes dotted, and a leading ./ is
  // not doubled.
  EXPECT_EQ(c.err, "[./dotted line 1] Error at end of file: Expected expression.\n");
}

TEST_F(RunnerTest, RelativeImportsResolveAgainstTheImporter) {
  // From game/scripts the first import leads to game/lib/util, whose own import leads to
  // game/lib/deep/leaf. The name without a leading dot is looked up from the working directory,
  // where shared lies.
  write("game/scripts/main.wren",
        "import \"../lib/./util\" for Util\nimport \"shared/names\" for Name\nSystem.print(Util.where + \" \" + Name)");
  write("game/lib/util.wren", "import \"./deep/leaf\" for Leaf\nclass Util {\n  static where { \"util+\" + Leaf }\n}");
  write("game/lib/deep/leaf.wren", "var Leaf = \"leaf\"");
  write("shared/names.wren", "var Name = \"name\"");
  Outcome r = run("game/scripts/main.wren");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "util+leaf name\n");
  write("bad.wren", "import \"./nowhere/x\" for Y");
  Outcome bad = run("bad.wren");
  EXPECT_EQ(bad.status, 70);
  // The message gives the resolved module name, while the frame names the importer.
  EXPECT_EQ(bad.err, "Could not load module './nowhere/x'.\n[./bad line 1] in (script)\n");
}

// Input that the script does not read must neither change its output nor make it fail.
TEST_F(RunnerTest, StandardInputIsLeftToTheScript) {
  write("echo.wren", "System.print(\"no input needed\")");
  Outcome r = run("echo.wren", "piped text\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no input needed\n");
}

TEST_F(RunnerTest, RunawayScriptsEndAsRuntimeErrorsUnderAnAddressSpaceCap) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#endif
  // ulimit counts in KiB, so this is 128 MiB.
  constexpr int kCapKib = 128 * 1024;
  struct Case {
    const char* name;
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"recursion", "class A { static f { f } }\nA.f", "Stack overflow."},
      {"list", "var l = []\nwhile (true) l.add(l.count)", "Out of memory."},
      {"string", "var s = \"ab\"\nwhile (true) s = s + s", "Out of memory."},
      {"map", "var m = {}\nvar i = 0\nwhile (true) {\n  m[i] = i\n  i = i + 1\n}", "Out of memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(std::string(c.name) + ".wren", c.source);
    Outcome r = run(std::string(c.name) + ".wren", "", kCapKib);
    EXPECT_EQ(r.status, 70) << r.err.substr(0, 500);
    // Only the first line is the message; the stack trace follows it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    // The trace must reach down to the script's own frame even when memory has run out.
    EXPECT_NE(r.err.find("] in (script)\n"), std::string::npos) << r.err.substr(0, 500);
  }
  // The failed fiber holds most of the memory under the cap. Setting grow to null lets the
  // collector reclaim it, so that the list of 100,000 numbers fits afterwards.
  write("caught.wren",
        "var grow = Fiber.new {\n  var l = []\n  while (true) l.add(l.count)\n}\n"
        "System.print(grow.try())\n"
        "grow = null\n"
        "var after = []\n"
        "for (i in 1..100000) after.add(i)\n"
        "System.print(after.count)");
  Outcome r = run("caught.wren", "", kCapKib);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Out of memory.\n100000\n");
}

}  // namespace
