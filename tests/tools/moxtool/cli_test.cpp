// The command line: --help on every subcommand, --version, usage errors with one line and
// status 2, and no log file left in the working directory.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "asset_fixture.h"
#include "tool_fixture.h"

using moxtest::GameFolder;
using moxtest::lines_of;
using moxtooltest::run_tool;

namespace {

// The help test loops over this list: each name must answer --help with its own usage line and
// must show up in the general help. A new subcommand is checked only once it is added here.
const char* const kCommands[] = {"hash", "idstring", "scriptdata", "font", "bundle",
                                 "wren", "tweak",    "test",       "doctor"};

// Runs the tool in `cwd` with a terminal as standard output and error; all it wrote there.
std::string run_on_terminal(const GameFolder& cwd, const std::vector<std::string>& args) {
  // forkpty makes the pseudo-terminal the child's standard input, output and error, so the tool
  // sees a real terminal. The parent keeps the other end in `terminal`.
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return "forkpty failed";
  // The child leaves with _exit, not exit, so the forked copy of the test process runs no exit
  // handlers and does not flush stdio buffers it shares by copy with the parent.
  if (child == 0) {
    if (chdir(cwd.path().c_str()) != 0) _exit(126);
    std::vector<std::string> words = {moxtooltest::tool_exe()};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers go into the strings of `words`, so `words` must be complete before this loop: a
    // later insertion could move the strings. execv needs the closing null pointer.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  // Reading comes before waitpid because a child that fills the terminal's buffer would block and
  // never exit. On Linux the read fails with EIO, rather than returning 0, once the child's end is
  // closed; the loop stops on both.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(terminal);
  // This only reaps the child. Its status is dropped, so a failed chdir or execv shows up as
  // missing text in the caller's check.
  waitpid(child, nullptr, 0);
  return text;
}

}  // namespace

TEST(MoxtoolCliTest, EveryCommandHasHelp) {
  GameFolder game;
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    const auto run = run_tool(game, {command, "--help"});
    EXPECT_EQ(run.status, 0) << run.err;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // same idiom is used for the other prefix checks.
    EXPECT_EQ(run.out.rfind(std::string("usage: moxtool ") + command, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const auto overview = run_tool(game, {"--help"});
  EXPECT_EQ(overview.status, 0);
  // The line break, the indent and the space after the name keep a short name such as "test" from
  // matching inside a description.
  for (const char* command : kCommands)
    EXPECT_NE(overview.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  // Help wins although an action and an operand come before it.
  const auto nested = run_tool(game, {"bundle", "extract", "x", "--help"});
  EXPECT_EQ(nested.status, 0);
  EXPECT_EQ(nested.out.rfind("usage: moxtool bundle", 0), 0u);
}

TEST(MoxtoolCliTest, VersionIsTheProjectVersion) {
  GameFolder game;
  const auto run = run_tool(game, {"--version"});
  EXPECT_EQ(run.status, 0);
  // Comparing the whole output also rules out extra lines and requires the final newline.
  EXPECT_EQ(run.out, std::string("moxtool ") + MOX_PROJECT_VERSION + "\n");
}

TEST(MoxtoolCliTest, UsageErrorsAreOneLineWithStatusTwo) {
  GameFolder game;
  // The rows range from no command at all to a missing operand, an unknown option, a value given
  // to a flag and a word where a number belongs. No file "x" is created, so status 2 instead of 1
  // means the command line was judged first.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"hash"},
      {"hash", "--nope", "x"},
      {"idstring", "--raw=yes", "x"},
      {"scriptdata", "identify"},
      {"scriptdata", "explode", "x"},
      {"scriptdata", "recode", "--layout", "16", "x"},
      {"bundle", "list"},
      {"bundle", "extract", "."},
      {"tweak", ".", "x.xml"},
      {"test", ".", "--frames", "many"},
      {"doctor"},
      {"wren", "walk", "x"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const auto run = run_tool(game, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Without arguments only the status and the empty standard output are fixed; the error text
    // may be longer than one line.
    if (!args.empty()) {
      ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
      EXPECT_EQ(run.err.rfind("moxtool: ", 0), 0u) << run.err;
    }
  }
}

TEST(MoxtoolCliTest, FailuresAreOneLineWithStatusOne) {
  GameFolder game;
  // These command lines are well formed but name something that does not exist, which is what
  // separates status 1 from status 2. Each row needs at least two words, because the trace below
  // reads args[1].
  const std::vector<std::vector<std::string>> cases = {
      {"hash", "missing.txt"},
      {"scriptdata", "dump", "missing.bin"},
      {"font", "info", "missing.fnt"},
      {"bundle", "list", "no-such-folder"},
      {"wren", "run", "missing.wren"},
      {"test", "no-such-folder"},
      {"doctor", "no-such-folder"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto run = run_tool(game, args);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lines_of(run.err).size(), 1u) << run.err;
    // Unlike a usage error, a failure must name its subcommand after the program, as in "moxtool:
    // hash: ".
    EXPECT_EQ(run.err.rfind("moxtool: " + args[0] + ": ", 0), 0u) << run.err;
  }
}

TEST(MoxtoolCliTest, TheLoadersLogFileIsNeverWritten) {
  GameFolder game;
  // This tweaker logs and hands the text back unchanged, so the output can be compared with the
  // input file.
  game.write("mods/base/wren/base.wren",
             "import \"base/native\" for Logger\n"
             "class BaseTweaker {\n  static tweak(n, e, t) {\n    Logger.log(\"seen\")\n    return t\n  }\n}\n");
  game.write("a.xml", "<a/>");
  game.write("s.wren", "import \"base/native\" for Logger\nLogger.log(\"hello\")\n");
  const auto tweak = run_tool(game, {"tweak", ".", "a.xml", "--name", "a", "--ext", "xml"});
  EXPECT_EQ(tweak.status, 0) << tweak.err;
  EXPECT_NE(tweak.err.find("[WREN] seen"), std::string::npos) << "log lines go to stderr";
  EXPECT_EQ(tweak.out, "<a/>");
  const auto wren = run_tool(game, {"wren", "run", "s.wren"});
  EXPECT_EQ(wren.status, 0) << wren.err;
  // Comparing whole vectors demands exactly one message. Here the log line is looked for on
  // standard output, while the tweak run above has it on standard error.
  EXPECT_EQ(moxtest::messages_of(wren.out, "Log"), std::vector<std::string>{"[WREN] hello"});
  const auto bundle = run_tool(game, {"bundle", "list", "."});
  EXPECT_EQ(bundle.status, 0) << bundle.err;
  EXPECT_EQ(bundle.err, "") << "only warnings and errors of the loader are shown";
  // Checked last, so it covers all three runs above.
  EXPECT_FALSE(game.exists("mods/logs"));
}

TEST(MoxtoolCliTest, AProgressBarOnlyOnATerminal) {
  GameFolder game;
  moxtest::assets::Manifest manifest;
  // Three assets give the 3/3 in the bar and the three output lines of the piped run.
  for (const char* name : {"a", "b", "c"}) manifest.assets.push_back({name, "txt", 0, {{"all_1", name}}});
  moxtest::assets::write_assets(game.path(), manifest);
  // The two runs extract to different folders, so the second does not meet the files of the first.
  const std::string shown = run_on_terminal(game, {"bundle", "extract", ".", "--out", "tty"});
  EXPECT_NE(shown.find("extracting [##############################] 3/3"), std::string::npos) << shown;
  const auto piped = run_tool(game, {"bundle", "extract", ".", "--out", "pipe"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(lines_of(piped.out).size(), 3u);
  EXPECT_EQ(piped.out.find('['), std::string::npos);
}
