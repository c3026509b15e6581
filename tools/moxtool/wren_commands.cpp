// moxtool wren run and moxtool tweak: scripts in the loader's own Wren VM, with its built-in
// modules and module resolution, and a game folder's BaseTweaker applied to an XML file.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>

#include "platform/platform.h"
#include "log_reader.h"
#include "process.h"
#include "tool.h"
#include "tweaker/wrenloader.h"
#include "tweaker/xmltweaker.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;

// The module the loader would load `file` as: "<mod>/<path>" for a file under
// mods/<mod>/wren/ of the working directory (a mod's default scripts folder), so relative
// imports and the import rules are the game's; any other file runs as "__root", the top of
// the import tree, which may import every module.
std::string module_name_of(const std::string& file) {
  const fs::path mods = fs::path(absolute_path("mods"));
  const fs::path path = fs::path(absolute_path(file));
  // Only a .wren file can get a module name, so a script with another extension is "__root" even
  // inside a mod's wren folder.
  if (path.extension() != ".wren") return "__root";
  // Computed from the path text alone, without touching the disk or following links. With /g as
  // the working directory, /g/mods/foo/wren/a/b.wren becomes foo/wren/a/b.wren, which ends as the
  // module "foo/a/b".
  const fs::path relative = path.lexically_relative(mods);
  auto part = relative.begin();
  // A file outside mods gives a path starting with "..", such as ../x.wren for /g/x.wren. The
  // empty test comes first because part cannot be dereferenced then.
  if (relative.empty() || *part == "..") return "__root";
  const std::string mod = (part++)->string();
  // For a file lying directly in mods, the step above has already consumed the only element, so
  // the end test must precede the dereference.
  if (part == relative.end() || *part != "wren") return "__root";
  fs::path rest;
  for (++part; part != relative.end(); ++part) rest /= *part;
  if (rest.empty()) return "__root";
  return mod + "/" + rest.replace_extension().generic_string();
}

// The order of steps matters here: FILE is resolved and read against the caller's folder, and only
// then does --game change the working directory that module names are worked out from.
int run_wren(const std::vector<std::string>& words) {
  const Args args(words, {{"game", true}});
  // One word is accepted at first so that a wrong action is reported as such, before the stricter
  // count below asks for FILE.
  args.expect_positional(1, 2, "run");
  if (args.positional()[0] != "run") throw UsageError("unknown action '" + args.positional()[0] + "'");
  args.expect_positional(2, 2, "FILE");
  const std::string file = absolute_path(args.positional()[1]);
  const std::string source = read_file(file);
  route_loader_log(LoaderLog::kStdout);
  exit_on_loader_abort();
  if (args.flag("game")) enter_directory(args.value("game"));
  // Has to follow enter_directory, since module_name_of looks for mods under the current working
  // directory.
  const std::string module = module_name_of(file);
  WrenInterpretResult result;
  {
    // Held while the module runs and released at the end of this block, before any Failure is
    // thrown.
    vldhook::wren::VMLock lock = vldhook::wren::lock_wren_vm();
    result = vldhook::wren::run_module(module.c_str(), source.c_str());
  }
  // The script's output is log lines written to std::cout, so they are pushed out before a failure
  // message can follow on standard error.
  std::cout.flush();
  if (result == WREN_RESULT_COMPILE_ERROR) throw Failure(args.positional()[1] + ": compile error");
  if (result == WREN_RESULT_RUNTIME_ERROR) throw Failure(args.positional()[1] + ": runtime error");
  return 0;
}

// Prints a unified diff of the two texts with the system's diff.
void print_diff(const std::string& label, const std::string& before, const std::string& after) {
  // Must outlive the child, which reads both files from this folder; the waitpid below ensures
  // that.
  const TemporaryFolder scratch("moxtool-diff", "the diff");
  const std::string& folder = scratch.path();
  write_file(folder + "/a", before);
  write_file(folder + "/b", after);
  // diff writes straight to the inherited descriptor, so text still buffered here would otherwise
  // appear after its output.
  out().flush();
  const pid_t child = fork();
  if (child < 0) throw Failure("cannot start diff");
  if (child == 0) {
    const std::string a = folder + "/a", b = folder + "/b", tweaked = label + " (tweaked)";
    execlp("diff", "diff", "-u", "--label", label.c_str(), "--label", tweaked.c_str(), a.c_str(),
           b.c_str(), static_cast<char*>(nullptr));
    // Reached only when diff could not be started. _exit leaves the buffers and exit handlers
    // copied from the parent alone, and 127 makes the parent report a failure.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // diff exits with 0 for equal texts and 1 for differing ones, so both count as success; 2 or
  // more, or death by a signal, does not.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw Failure("diff failed");
}

// The engine's record of the asset being loaded, which the tweaker reads.
uint64_t loading_name = 0;
// Both values have static storage because the platform layer is given their addresses, which stay
// valid after run_tweak returns.
uint64_t loading_ext = 0;

// The first line of `log` that says a tweak failed, or "": a warning or error line, a Wren
// error, or the framework's own report of a failed tweak (a plain line, in its older form).
std::string tweak_failure(const std::string& log) {
  static const std::regex framework("\\[WREN\\] \\[base\\] the tweak of .* failed: .*");
  for (const LogEntry& entry : read_log(log)) {
    const std::string first = entry.first_line();
    if (is_problem(entry) || first.rfind("[WREN ERR] ", 0) == 0 || std::regex_match(first, framework))
      return first;
  }
  return "";
}

int run_tweak(const std::vector<std::string>& words) {
  const Args args(words, {{"name", true}, {"ext", true}, {"diff"}});
  args.expect_positional(2, 2, "GAMEDIR and XMLFILE");
  if (!args.flag("name") || !args.flag("ext")) throw UsageError("--name and --ext are required");
  const std::string text = read_file(args.positional()[1]);
  loading_name = lua_idstring(args.value("name"));
  loading_ext = lua_idstring(args.value("ext"));
  route_loader_log(LoaderLog::kStderr);
  exit_on_loader_abort();
  enter_directory(args.positional()[0]);
  std::error_code error;
  if (!fs::is_regular_file("mods/base/wren/base.wren", error))
    throw Failure(args.positional()[0] + " has no mods/base/wren/base.wren: the loader tweaks nothing");
  mox::platform::last_loaded_name = &loading_name;
  mox::platform::last_loaded_ext = &loading_ext;
  // The engine's own entry into the tweaker, as its XML parser detour calls it.
  const char* given = vldhook::tweaker::tweak_vld_xml(text.c_str());
  const std::string result = given;
  vldhook::tweaker::free_tweaked_vld_xml(given);
  const std::string failure = tweak_failure(loader_log_text());
  if (args.flag("diff"))
    print_diff(args.positional()[1], text.c_str(), result);
  else
    out() << result;
  out().flush();
  const std::string asset = args.value("name") + "." + args.value("ext");
  if (!failure.empty()) {
    std::cerr << "moxtool: tweak: the tweak of " << asset << " failed: " << failure << "\n";
    return 1;
  }
  if (result == text)
    std::cerr << "moxtool: tweak: " << asset << " came back unchanged: no tweak matched its name "
              << "and extension, or the tweaks changed nothing (check --name and --ext)\n";
  return 0;
}

}  // namespace

// A namespace-level const is private to its unit by default; the extern declaration in tool.h is
// what makes this one visible to other units.
const Command kWrenCommand = {
    "wren", "runs a Wren file in the loader's VM, with its built-in modules",
    "usage: moxtool wren run [--game GAMEDIR] FILE\n"
    "\n"
    "Runs FILE in the loader's own Wren VM, with the built-in modules (\"base/native\" and\n"
    "its sub-modules, \"meta\", \"random\") and the loader's module resolution. Mod modules are\n"
    "read from mods/<mod>/wren/ of GAMEDIR (default: the current folder). The base mod is not\n"
    "run first; a script may import \"base/base\" itself.\n"
    "\n"
    "A file under mods/<mod>/wren/ runs as the module the loader would load it as\n"
    "(\"<mod>/<path>\"), so its relative imports and import rules are the game's. Any other file\n"
    "runs as \"__root\", the top of the import tree, which may import every module by name.\n"
    "\n"
    "The loader's log lines are the output, on standard output: Logger.log writes\n"
    "\"[WREN] text\" lines, errors \"[WREN ERR] module:line ] message\" lines. As in the game, a\n"
    "call running longer than 10 seconds is stopped.\n"
    "\n"
    "  --game   the game folder to resolve modules and files in\n"
    "\n"
    "Exit status 1 after a compile or runtime error.\n",
    run_wren};

const Command kTweakCommand = {
    "tweak", "applies a game folder's BaseTweaker to an XML file, as at load time",
    "usage: moxtool tweak GAMEDIR XMLFILE --name NAME --ext EXT [--diff]\n"
    "\n"
    "Starts the loader's Wren VM from GAMEDIR/mods/base/wren/base.wren, as the game does at\n"
    "its first XML parse, hands XMLFILE to the loader's tweaker as the asset NAME.EXT, and\n"
    "prints the text the engine would parse. Files the loader never tweaks (model and texture\n"
    "assets, a base mod without BaseTweaker, a failed tweak) come back unchanged, as in the\n"
    "game. The loader's log lines (Logger.log, Wren errors) go to standard error.\n"
    "\n"
    "  --name, --ext   the asset's name and type: texts (hashed) or \"#\" and 16 hex digits\n"
    "  --diff          print a unified diff of XMLFILE against the result instead (needs diff)\n"
    "\n"
    "A tweak failed when the loader logged a warning or error line, a Wren error or the\n"
    "framework's report of a failed tweak while it ran: the command then says so on standard\n"
    "error. A text that comes back unchanged is said to be so (does --name match a tweak?).\n"
    "\n"
    "Exit status 1 when GAMEDIR has no mods/base/wren/base.wren, when a tweak failed, or when\n"
    "the base mod cannot be started (the loader's error line says why).\n",
    run_tweak};

}  // namespace moxtool
