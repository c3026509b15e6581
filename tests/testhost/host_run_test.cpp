// The host run on its own, as a game without the loader: the frame loop and its exits, script
// errors, and each Engine function seen from Lua.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

using testhost::GameFolder;
using testhost::HostRun;
using testhost::run_host;

// Runs the host in a fresh game folder whose engine/main.lua is `script`.
HostRun run_script(const std::string& script, const std::vector<std::string>& arguments = {}) {
  // The folder can go when this function returns: run_host has already waited for the process and
  // copied its output into the result.
  GameFolder game;
  game.write("engine/main.lua", script);
  return run_host(game, arguments);
}

// One run of the host and everything expected of it. Standard output is compared whole, standard
// error by its start.
struct LoopCase {
  const char* name;
  const char* script;  // engine/main.lua, or null for a game folder without it
  std::vector<std::string> arguments;
  int exit_status;
  const char* out;
  const char* err;  // expected start of standard error; "" demands that it stays empty
};

class FrameLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(FrameLoop, RunsAndEndsAsTheScriptAsks) {
  const LoopCase& c = GetParam();
  GameFolder game;
  if (c.script != nullptr) game.write("engine/main.lua", c.script);
  const HostRun run = run_host(game, c.arguments);
  // The signal is checked apart from the status because a host killed by a signal leaves
  // exit_status at -1, which alone would not say what happened.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.out, c.out);
  // An empty string is a prefix of any text, so without this branch a case that expects silence
  // would accept every message.
  if (*c.err == '\0') {
    EXPECT_EQ(run.err, "");
  } else {
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test. Text after the expected part, such as the parser's own wording of
    // a syntax error, is left open.
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
}

// Prints the frame number passed to the script beside the one Engine.frame() reports, so a frame
// where they differ breaks the expected text. Frame 2 gives "2\t2".
const char* const kCountFrames = "function engine_update(f) print(f, Engine.frame()) end\n";

// The exit status tells the endings apart: 0 when the frames run out, the code given to
// Engine.quit, 2 for a bad command line and 3 for a script error. Expected output also shows how
// far the run came. In quit_in_a_frame ten frames are asked for, but the script quits during the
// second, so just 1 and 2 are printed. The usage cases use a script that prints in each frame, so
// their empty output proves that no frame ran.
INSTANTIATE_TEST_SUITE_P(
    Host, FrameLoop,
    testing::Values(
        LoopCase{"no_main_script", nullptr, {}, 0, "", ""},
        LoopCase{"five_frames_by_default",
                 "function engine_update(f) print(f, Engine.frame()) end print(Engine.frame())",
                 {}, 0, "0\n1\t1\n2\t2\n3\t3\n4\t4\n5\t5\n", ""},
        LoopCase{"frames_option", kCountFrames, {"--frames", "3"}, 0, "1\t1\n2\t2\n3\t3\n", ""},
        LoopCase{"zero_frames", kCountFrames, {"--frames", "0"}, 0, "", ""},
        LoopCase{"quit_in_main_script_runs_no_frame",
                 "function engine_update(f) print(f) end Engine.quit(7)", {}, 7, "", ""},
        LoopCase{"quit_without_code", "function engine_update(f) print(f) end Engine.quit()",
                 {}, 0, "", ""},
        LoopCase{"quit_in_a_frame",
                 "function engine_update(f) print(f) if f == 2 then Engine.quit(4) end end",
                 {"--frames", "10"}, 4, "1\n2\n", ""},
        LoopCase{"engine_update_not_a_function", "engine_update = 5 print('ok')", {}, 0,
                 "ok\n", ""},
        LoopCase{"main_script_error", "print('before') error('bad main')", {}, 3, "before\n",
                 "engine script error: engine/main.lua:1: bad main\n"},
        LoopCase{"main_script_syntax_error", "function engine_update(", {}, 3, "",
                 "engine script error: engine/main.lua:1:"},
        LoopCase{"error_object_not_a_string", "error({})", {}, 3, "",
                 "engine script error: (error object is a table value)\n"},
        LoopCase{"frame_error_ends_the_run",
                 "function engine_update(f) print(f) if f == 2 then error('bad frame') end end",
                 {}, 3, "1\n2\n", "engine script error: engine/main.lua:1: bad frame\n"},
        LoopCase{"bad_frame_count", kCountFrames, {"--frames", "x"}, 2, "", "usage: "},
        LoopCase{"unknown_option", kCountFrames, {"--speed"}, 2, "", "usage: "}),
    [](const testing::TestParamInfo<LoopCase>& case_info) { return std::string(case_info.param.name); });

// The second result is the root element's name, or nil where no element opens the text. Broken
// markup still gives a name if an opening tag can be read: the third text gives root and the
// seventh gives a. The ninth text is 600,000 bytes of tags that are never closed. The last call
// shows the one limit on what arrives: the text ends at its first zero byte, so hidden is lost.
TEST(EngineParseXml, ReturnsTheTextTheParserReceivedWhateverItHolds) {
  const HostRun run = run_script(R"lua(
    local texts = {
      "<?xml version='1.0'?><!-- note --><root a='1' b=\"&lt;x&gt;\"><c>t&amp;<![CDATA[<raw>]]></c><d/></root>",
      "<single/>",
      "<root><unclosed",
      "<<<>>>",
      "",
      "no markup at all",
      "<a b='unterminated>",
      "</closing_first>",
      string.rep("<deep>", 100000),
    }
    for i, text in ipairs(texts) do
      local received, root = Engine.parse_xml("units/unit_" .. i, "xml", text)
      print(i, received == text, root)
    end
    print(Engine.parse_xml("a", "xml", "<cut/>\0hidden"))
  )lua");
  // The host's standard error is attached because a Lua error in the script would otherwise show
  // up as nothing more than a wrong status.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "1\ttrue\troot\n2\ttrue\tsingle\n3\ttrue\troot\n4\ttrue\tnil\n5\ttrue\tnil\n"
            "6\ttrue\tnil\n7\ttrue\ta\n8\ttrue\tnil\n9\ttrue\tdeep\n"
            "<cut/>\tcut\n");
}

// Eight threads with 50 parses each must reach the parser 400 times, with no mismatch and all 400
// counted under the one text. The parser's call counter starts at 0 and goes to 400, stays there
// after three threads with zero parses, and reaches 401 after one plain call. A parse count of
// zero is therefore valid, while zero threads or a negative count raises an argument error.
TEST(EngineParseXml, LoaderThreadsAllReachTheParserWithTheirText) {
  const HostRun run = run_script(R"lua(
    print(Engine.parser_calls())
    local reached, mismatched, received =
        Engine.parse_xml_threads(8, 50, "units/unit", "xml", "<unit name='x'><weapon/></unit>")
    print(reached, mismatched, received["<unit name='x'><weapon/></unit>"])
    print(Engine.parser_calls())
    reached, mismatched, received = Engine.parse_xml_threads(3, 0, "a", "xml", "<a/>")
    print(reached, mismatched, next(received))
    Engine.parse_xml("a", "xml", "<a/>")
    print(Engine.parser_calls())
    print(pcall(Engine.parse_xml_threads, 0, 1, "a", "xml", "<a/>"))
    print(pcall(Engine.parse_xml_threads, 1, -1, "a", "xml", "<a/>"))
  )lua");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "0\n400\t0\t400\n400\n0\t0\tnil\n401\n"
            "false\tbad argument #1 to '?' (thread count out of range)\n"
            "false\tbad argument #2 to '?' (negative parse count)\n");
}

// Eval returns true and the chunk's results, or false and a message when the chunk fails. Globals
// last from one eval to the next but stay inside their state: x becomes other there and remains
// main here. A result whose __tostring raises counts as a failed eval. A closed or unknown id is
// different, since it raises an error in the caller, which is why those calls go through pcall.
// The last line proves that the refused attempt to close itself left the second state usable.
TEST(EngineStates, EvalRunsInASeparateStateUntilItIsClosed) {
  const HostRun run = run_script(R"lua(
    x = "main"
    local id = Engine.new_state()
    print(Engine.eval(id, "return x"))
    print(Engine.eval(id, "x = 'other' return x, 1 + 1, type(Engine), nil"))
    print(x, Engine.eval(id, "return x"))
    print(Engine.eval(id, "error('boom')"))
    local ok, message = Engine.eval(id, "return (")
    print(ok, message:find("^Engine.eval:1:") ~= nil)
    print(Engine.eval(id, "return setmetatable({}, {__tostring = function() error('no text') end})"))
    local second = Engine.new_state()
    print(second ~= id, Engine.eval(second, "return x"))
    print(Engine.eval(second, "Engine.close_state(" .. second .. ")"))
    Engine.close_state(id)
    print(pcall(Engine.eval, id, "return 1"))
    print(pcall(Engine.close_state, id))
    print(Engine.eval(second, "return 'alive'"))
  )lua");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "true\tnil\n"
            "true\tother\t2\ttable\tnil\n"
            "main\ttrue\tother\n"
            "false\tEngine.eval:1: boom\n"
            "false\ttrue\n"
            "false\tEngine.eval:1: no text\n"
            "true\ttrue\tnil\n"
            "false\tEngine.eval:1: a Lua state cannot close itself\n"
            "false\tno Lua state with id 1\n"
            "false\tno Lua state with id 1\n"
            "true\talive\n");
}

// A way to crash the host and the signal that must end it.
struct CrashCase {
  const char* kind;
  int signal;
  const char* err_part;  // text standard error must contain, or ""
};

class EngineCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(EngineCrash, EndsTheProcessByItsSignal) {
  const CrashCase& c = GetParam();
  // The print after the crash call shows whether control came back to the script, which must not
  // happen for any of these kinds.
  const HostRun run = run_script(std::string("Engine.crash('") + c.kind + "') print('survived')");
  EXPECT_EQ(run.signal, c.signal) << run.err;
  EXPECT_EQ(run.out.find("survived"), std::string::npos);
  // An empty err_part is found at position 0 of any text, so those cases put no demand on standard
  // error.
  EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
}

// An exception that nothing catches ends in std::terminate, which aborts; hence throw expects
// SIGABRT like abort, and is told apart by the exception type in the message.
INSTANTIATE_TEST_SUITE_P(
    Host, EngineCrash,
    testing::Values(CrashCase{"segv", SIGSEGV, ""}, CrashCase{"abort", SIGABRT, ""},
                    CrashCase{"throw", SIGABRT, "uncaught exception of type std::runtime_error"},
                    CrashCase{"segv_thread", SIGSEGV, ""}),
    [](const testing::TestParamInfo<CrashCase>& case_info) { return std::string(case_info.param.kind); });

// A kind the host does not know leaves the process running: the error reaches pcall and the script
// ends with status 0.
TEST(EngineCrash, UnknownKindIsALuaError) {
  const HostRun run = run_script("print(pcall(Engine.crash, 'gently'))");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "false\tunknown crash kind 'gently'\n");
}

TEST(EngineNative, LoadsAFunctionFromASharedObject) {
  // The probe's path is spliced between two raw strings whose double quotes make it a Lua string
  // literal. The first call runs the native function, which returns a compiled chunk, and the
  // second call runs that chunk to get 42. The searches pass true for plain text because the dot
  // in addon.so would otherwise match any character.
  const HostRun run = run_script(std::string(R"lua(
    local probe = ")lua") + MOX_TESTHOST_PROBE + R"lua("
    print(Engine.native(probe, "probe_load_answer")()())
    local ok, message = pcall(Engine.native, probe, "no_such_probe")
    print(ok, message:find("no_such_probe", 1, true) ~= nil)
    ok, message = pcall(Engine.native, "/nonexistent/addon.so", "probe")
    print(ok, message:find("/nonexistent/addon.so", 1, true) ~= nil)
  )lua");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "42\nfalse\ttrue\nfalse\ttrue\n");
}

TEST(EngineVm, ObjectsLieBelowTwoGigabytesWithThirtyTwoBitReferences) {
  // The limit applies to the build that keeps object references in 32 bits. With 64-bit references
  // an object may lie anywhere, so there is nothing to check.
  if (testhost::luajit_mode() != "nogc64") GTEST_SKIP() << "host built with 64-bit references";
  // One object of each kind is made, and its address is read from its tostring text, such as
  // table: 0x followed by hex digits. If no address is found the fallback gives 0, which prints
  // false and fails the comparison instead of raising an error.
  const HostRun run = run_script(R"lua(
    local objects = {{}, function() end, coroutine.create(function() end), newproxy()}
    for _, object in ipairs(objects) do
      local address = tonumber(tostring(object):match("0x(%x+)") or "0", 16)
      print(type(object), address ~= 0 and address < 2^31)
    end
  )lua");
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "table\ttrue\nfunction\ttrue\nthread\ttrue\nuserdata\ttrue\n");
}

}  // namespace
