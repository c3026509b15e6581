// moxtool doctor: a player's set-up checked the way support would, one finding a line, and the
// launch option to use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "dbutil/DB.h"
#include "host_elf.h"
#include "launch_line.h"
#include "log_reader.h"
#include "process.h"
#include "tool.h"
#include "wren.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;

// Runs a fixed series of checks over a game folder, a loader library and, when one is given, a
// launch line, and gathers the results in one shared Findings list. run_doctor resolves the paths
// and calls the checks in order; a check appends its findings and returns early once its later
// steps would have nothing to work on, without stopping the checks after it. The Lua and Wren
// scripts are compiled but not run, Lua in a child process and Wren in a temporary VM inside this
// one. The list is then printed as text or JSON with a launch option built from the library path,
// and a single "fix" in it makes the exit status 1.
struct Finding {
  std::string status;  // "ok", "fix" (the set-up is broken), "warn" (worth a look), "note"
  std::string message;
};

// Keeps findings in the order they were added, which is also the order they are printed in. The
// status words are fixed here, so a check can't introduce a new one by a typing slip.
class Findings {
 public:
  void ok(const std::string& message) { list_.push_back({"ok", message}); }
  void fix(const std::string& message) { list_.push_back({"fix", message}); }
  void warn(const std::string& message) { list_.push_back({"warn", message}); }
  void note(const std::string& message) { list_.push_back({"note", message}); }
  const std::vector<Finding>& list() const { return list_; }
  // Only "fix" counts, so a run with nothing worse than warnings and notes still exits with 0 and
  // reports ok as true in JSON.
  bool broken() const {
    return std::any_of(list_.begin(), list_.end(), [](const Finding& f) { return f.status == "fix"; });
  }

 private:
  std::vector<Finding> list_;
};

// ---- the library ----

// Whether the dynamic linker can preload `path` as one entry of LD_PRELOAD: it reads the
// variable as absolute paths between colons and blanks, and no quoting changes that.
bool preloadable(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find_first_of(" \t:") == std::string::npos;
}

// Where the players' guide installs the library, or "" without a home folder.
std::string guide_library() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/.local/lib/mox/libmox.so" : "";
}

// The library the player's game will preload, and how the doctor knows.
struct Library {
  std::string path;
  std::string whose;  // "named by the launch line", "given with --library", ...
};

// `suggested`: the path the launch option names instead when this one cannot be preloaded.
void check_library(const Library& library, const std::string& suggested, Findings& findings) {
  const std::string& path = library.path;
  if (path.empty()) {
    findings.fix("no loader library to check (no home folder for the guide's ~/.local/lib/mox/): "
                 "give the path of libmox.so with --library");
    return;
  }
  const std::string move = suggested.empty() ? "" : " (the launch option below names " + suggested + ")";
  bool usable = true;
  if (path[0] != '/') {
    findings.fix("library path '" + path + "' (" + library.whose + ") is relative: the game "
                 "resolves LD_PRELOAD from its own folder, so give the absolute path" + move);
    usable = false;
  }
  if (path.find_first_of(" \t:") != std::string::npos) {
    findings.fix("library path '" + path + "' (" + library.whose + ") contains a space or a "
                 "colon: the dynamic linker splits LD_PRELOAD there, quoted or not; move "
                 "libmox.so to a folder whose path has neither" + move);
    usable = false;
  }
  ElfFile elf;
  try {
    elf = read_elf(path, false);
  } catch (const Failure& e) {
    findings.fix("library (" + library.whose + ") " + std::string(e.what()) + ": it must be readable" +
                 (library.whose.rfind("where", 0) == 0 ? "; install it there or give --library" : ""));
    return;
  }
  std::string wrong;
  if (!elf.elf)
    wrong = "is not an ELF file";
  else if (!elf.is64)
    wrong = "is a 32-bit ELF file; the game is 64-bit";
  else if (elf.machine != kElfX86_64 || !elf.little)
    wrong = "is not built for 64-bit x86";
  else if (elf.type != kElfShared)
    wrong = "is not a shared object";
  if (!wrong.empty()) {
    findings.fix("library " + path + " (" + library.whose + ") " + wrong +
                 ": use the libmox.so of this release");
  } else if (usable) {
    findings.ok("library " + path + " (" + library.whose + "): a readable 64-bit x86 shared object");
  }
}

// ---- the launch line ----

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool same_library(const std::string& a, const std::string& b) { return a == b || same_file(a, b); }

// The path of the line that stands for the loader: the one called libmox.so, else the last.
std::string named_library(const LaunchLine& launch) {
  for (const std::string& path : launch.paths)
    if (fs::path(path).filename() == "libmox.so") return path;
  return launch.paths.empty() ? "" : launch.paths.back();
}

// `given`: the --library path, or "". `line`: the text as typed.
void check_launch_line(const std::string& line, const LaunchLine& launch, const std::string& given,
                       Findings& findings) {
  if (!launch.problem.empty()) {
    findings.fix("launch line: " + launch.problem);
    return;
  }
  if (!launch.sets) {
    findings.fix("launch line does not set LD_PRELOAD: the loader is never loaded");
    return;
  }
  bool good = true;
  if (!launch.appends) {
    findings.fix("launch line replaces LD_PRELOAD instead of adding to it: whatever the system "
                 "preloads (an overlay, for one) is lost; write "
                 "LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}...\"");
    good = false;
  }
  const std::string named = named_library(launch);
  if (named.empty()) {
    findings.fix("launch line preloads nothing of its own: name the library in LD_PRELOAD");
    return;
  }
  for (const std::string& path : launch.paths) {
    if (path.find_first_of(" \t") != std::string::npos) {
      findings.fix("launch line: the quoted library path '" + path + "' still breaks at its "
                   "space, where the dynamic linker splits LD_PRELOAD; move libmox.so to a path "
                   "without spaces");
      good = false;
    } else if (path[0] != '/' && path != named) {
      findings.fix("launch line preloads '" + path + "', a relative path, which the game "
                   "resolves from its own folder: give the absolute path");
      good = false;
    } else if (path != named && !fs::exists(path)) {
      findings.warn("launch line preloads " + path + ", which does not exist: the dynamic linker "
                    "skips it with an error line");
    }
  }
  if (!given.empty() && !same_library(named, given)) {
    if (given.find(' ') != std::string::npos && line.find(given) != std::string::npos)
      findings.fix("launch line: the library path is not quoted, so the shell cuts it at its "
                   "space (and quoting alone will not do: see the library finding)");
    else
      findings.fix("launch line does not preload " + given + " (it preloads " + named + ")");
    return;
  }
  if (good) findings.ok("launch line adds " + named + " to LD_PRELOAD, keeping what it held");
}

// ---- the game executable ----

void check_executable(const std::string& game, Findings& findings) {
  const std::string path = game + "/vorlund_release";
  // Passing an error_code makes the filesystem calls report failure through their result rather
  // than throw, so a path that can't be examined becomes a finding and the remaining checks still
  // run.
  std::error_code error;
  if (!fs::exists(path, error)) {
    findings.fix("no vorlund_release in the game folder: the loader starts only in a process of "
                 "that name, so the game's executable must keep it");
    return;
  }
  // A directory can pass the X_OK test too, since there it means permission to search, so the
  // regular-file test is needed as well.
  if (!fs::is_regular_file(path, error) || access(path.c_str(), X_OK) != 0) {
    findings.fix("vorlund_release is not an executable file: restore the game's executable "
                 "(and its execute permission)");
    return;
  }
  ElfFile elf;
  try {
    elf = read_elf(path, true);
  } catch (const Failure& e) {
    findings.fix(std::string(e.what()) + ": the loader reads the executable");
    return;
  }
  if (!elf.elf || !elf.is64 || !elf.little || elf.machine != kElfX86_64) {
    findings.fix("vorlund_release is not a 64-bit x86 executable: the loader is built for that "
                 "game only");
    return;
  }
  // A position-independent executable is loaded at an address chosen at start, so its symbol
  // values are only offsets from that address.
  if (elf.type != kElfExecutable) {
    findings.fix("vorlund_release is position-independent: the loader needs the game's "
                 "fixed-address executable, whose symbol values are its addresses");
    return;
  }
  // Checked before the symbol loop: with no table, all the symbols would be listed as missing,
  // which would hide the real cause.
  if (!elf.has_symtab) {
    findings.fix("vorlund_release has no symbol table (it was stripped): the loader finds the "
                 "engine's functions there by name; restore the original executable");
    return;
  }
  std::vector<std::string> missing_required;
  // Grouped by feature so that a feature lacking several symbols gives one warning, naming the
  // first of them. A missing required symbol goes to the other list and ends up as a "fix".
  std::map<std::string, std::vector<std::string>> missing_features;
  for (const HostSymbol& symbol : host_symbols()) {
    if (elf.symtab.count(symbol.name)) continue;
    if (symbol.required)
      missing_required.push_back(symbol.name);
    else
      missing_features[symbol.needed_for].push_back(symbol.name);
  }
  if (!missing_required.empty()) {
    std::string names;
    // Names at most three symbols while the count gives the full number: with five missing, the
    // text says 5 and lists three, then "...".
    for (size_t i = 0; i < missing_required.size() && i < 3; ++i) names += (i ? ", " : "") + missing_required[i];
    if (missing_required.size() > 3) names += ", ...";
    findings.fix("vorlund_release lacks " + std::to_string(missing_required.size()) +
                 " symbol(s) the loader cannot run without (" + names +
                 "): this is not a game version the loader supports");
  }
  for (const auto& [feature, names] : missing_features)
    findings.warn("vorlund_release lacks " + names.front() + (names.size() > 1 ? " and others" : "") +
                  ": " + feature + " will not work");
  if (!elf.dynsym.count("lua_loadx"))
    findings.warn("vorlund_release does not export lua_loadx: mox.vm.load will fail");
  if (missing_required.empty() && missing_features.empty())
    findings.ok("vorlund_release: a fixed-address 64-bit x86 executable with every symbol the "
                "loader uses");
}

// ---- the bundle database ----

void check_database(const std::string& game, Findings& findings) {
  try {
    // Constructing the reader is the whole test: a DatabaseError thrown from it becomes the
    // finding below. The object is used only for its entry count and is gone at the end of the
    // block.
    const mox::db::DieselDB db(game + "/");
    findings.ok("assets/bundle_db.blb: read by the loader's reader, " + std::to_string(db.FileCount()) +
                " entries");
  } catch (const mox::db::DatabaseError& e) {
    std::string reason = e.what();
    // Cuts the game folder off the front of the message so that the path reads relative to it,
    // like the paths in the other findings. A message that starts differently is left whole.
    if (reason.compare(0, game.size() + 1, game + "/") == 0) reason = reason.substr(game.size() + 1);
    findings.fix(reason + ": the game would start without its bundle database "
                 "(mox.asset_db and Wren asset hooks fail); verify the game's files");
  }
}

// ---- the base mod ----

// Compiles mods/base/base.lua with the game's Lua (the stand-in game's, without the loader),
// by the same relative name the loader loads it by, so messages read as in the game's log.
void check_base_lua(const std::string& game, Findings& findings) {
  const std::string host = stand_in_game();
  if (host.empty()) {
    findings.note("mods/base/base.lua not compiled: the stand-in game is missing");
    return;
  }
  const TemporaryFolder scratch("moxtool-doctor", "");
  const std::string& folder = scratch.path();
  std::error_code error;
  fs::create_directories(folder + "/engine", error);
  fs::create_symlink(game + "/mods", folder + "/mods", error);
  write_file(folder + "/engine/main.lua",
             "local f, err = loadfile(" + lua_string("mods/base/base.lua") + ")\n"
             "io.stdout:write(f and 'COMPILED\\n' or ('ERROR ' .. tostring(err) .. '\\n'))\n"
             "Engine.quit(0)\n");
  const ChildResult run = run_child({host, "--frames", "0"}, folder, {{"LD_PRELOAD", std::nullopt}}, 60);
  const size_t at = run.out.find("ERROR ");
  if (run.out.find("COMPILED") != std::string::npos)
    findings.ok("mods/base/base.lua compiles");
  else if (at != std::string::npos)
    findings.fix("the base mod's entry script does not compile: " +
                 run.out.substr(at + 6, run.out.find('\n', at) - at - 6));
  else
    findings.note("mods/base/base.lua not compiled: the stand-in game did not run");
}

// Shared with the Wren callbacks through the VM's user data: `source` goes in through wren_source,
// and `errors` comes back from wren_errors.
struct WrenCheck {
  std::string source;
  std::vector<std::string> errors;
};

void wren_errors(WrenVM* vm, WrenErrorType type, const char* module, int line, const char* message) {
  // Runtime errors and stack traces are dropped, because the checking script aborts on purpose
  // when compilation fails and that abort would only add noise. The module name is ignored too,
  // and the finding gives the file's path instead.
  if (type != WREN_ERROR_COMPILE) return;
  auto* check = static_cast<WrenCheck*>(wrenGetUserData(vm));
  (void)module;
  check->errors.push_back("mods/base/wren/base.wren:" + std::to_string(line) + ": " + message);
}

// Slot 0 is the return value of a Wren foreign method. The text is passed with its length, so
// quotes, line breaks or zero bytes in the module need no escaping, as they would if it were
// pasted into the script.
void wren_source(WrenVM* vm) {
  const auto* check = static_cast<WrenCheck*>(wrenGetUserData(vm));
  wrenSetSlotBytes(vm, 0, check->source.data(), check->source.size());
}

// Answers only for the class that hands over the source. Null for the rest leaves Wren to look
// among its built-in modules, which is how the meta module's own foreign methods get bound.
WrenForeignMethodFn bind_source(WrenVM*, const char*, const char* className, bool, const char*) {
  return std::strcmp(className, "MoxtoolDoctorSource__") == 0 ? wren_source : nullptr;
}

// Compiles the base mod's entry module without running it, in a VM of its own (the loader's VM
// would run it). The compiler is the loader's; names of the check are kept out of the way of
// the module's own.
void check_base_wren(const std::string& game, Findings& findings) {
  const std::string path = game + "/mods/base/wren/base.wren";
  // The VM holds a bare pointer to this object, so it is declared before the VM's guard: locals
  // are destroyed in reverse order, and the VM is freed first.
  WrenCheck check;
  try {
    check.source = read_file(path);
  } catch (const Failure&) {
    findings.fix("mods/base/wren/base.wren is missing or unreadable: the loader runs no Wren "
                 "(no XML tweaks); reinstall the base mod");
    return;
  }
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.errorFn = wren_errors;
  config.bindForeignMethodFn = bind_source;
  config.userData = &check;
  WrenVM* vm = wrenNewVM(&config);
  // Frees the VM however the function is left, including by an exception while a finding is being
  // built.
  struct Free {
    WrenVM* vm;
    ~Free() { wrenFreeVM(vm); }
  } free_vm{vm};
  // Meta.compile returns a function without calling it, or null when the source doesn't compile.
  // The abort turns that null into a failed result, which would otherwise look like success, while
  // the compiler's messages arrive through wren_errors.
  const WrenInterpretResult result = wrenInterpret(
      vm, "base/base",
      "import \"meta\" for Meta as MoxtoolDoctorMeta__\n"
      "class MoxtoolDoctorSource__ { foreign static text }\n"
      "if (MoxtoolDoctorMeta__.compile(MoxtoolDoctorSource__.text) == null) Fiber.abort(\"\")\n");
  if (result == WREN_RESULT_SUCCESS) {
    findings.ok("mods/base/wren/base.wren compiles");
  } else if (!check.errors.empty()) {
    // Only the first message is shown.
    findings.fix("the base mod's Wren entry module does not compile: " + check.errors.front());
  } else {
    findings.note("mods/base/wren/base.wren not compiled: the check itself failed");
  }
}

// ---- logs ----

void check_logs(const std::string& game, Findings& findings) {
  const std::string logs = game + "/mods/logs";
  std::error_code error;
  const bool exists = fs::exists(logs, error);
  if (exists && !fs::is_directory(logs, error)) {
    findings.fix("mods/logs is not a folder: the loader cannot write its log; remove it");
    return;
  }
  // Whether a file can be made, which is what the loader does (access() would lie to root).
  const std::string folder = exists ? logs : game + "/mods";
  const std::string probe = folder + "/.moxtool-doctor-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EEXIST) {
    findings.fix(std::string(exists ? "mods/logs/" : "mods/") + " is not writable (" +
                 std::strerror(errno) + "): the loader cannot write its log or crash report");
  } else {
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    findings.ok(exists ? "mods/logs/ is writable" : "mods/logs/ does not exist yet and can be made");
  }
  if (!exists) return;

  std::string last;
  for (const auto& item : fs::directory_iterator(logs, error)) {
    const std::string name = item.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, "_log.txt") == 0 && name > last) last = name;
  }
  if (last.empty()) {
    findings.note("no log in mods/logs/ yet: the loader has not run");
  } else {
    std::string first;
    size_t problems = 0;
    try {
      for (const LogEntry& entry : newest_run(read_log(read_file(logs + "/" + last))))
        if (is_problem(entry) && problems++ == 0) first = entry.type + ": " + entry.first_line();
    } catch (const Failure&) {
      first = "(the log cannot be read)";
    }
    if (first.empty())
      findings.ok("newest run in mods/logs/" + last + ": no warnings or errors");
    else
      findings.warn("newest run in mods/logs/" + last + ": " +
                    (problems > 1 ? std::to_string(problems) + " warning and error lines, the first: "
                                  : "") + first);
  }
  try {
    const std::string crash = read_file(logs + "/crash.txt");
    const std::string first = crash.substr(0, crash.find('\n'));
    // After a signal the second line tells a deliberate stop from a crash, and why.
    std::string second;
    if (first.size() < crash.size()) second = crash.substr(first.size() + 1);
    second = second.substr(0, second.find('\n'));
    const bool signal = second.rfind("Signal: ", 0) == 0;
    findings.warn("mods/logs/crash.txt: " + first + (signal ? " " + second : "") +
                  " (the last crash; delete the file once it is dealt with)");
  } catch (const Failure&) {
  }
}

// The option to put in the game's launch options, as the players' guide writes it: the library
// after whatever is preloaded, with no colon left over when nothing is.
std::string launch_option(const std::string& library) {
  std::string quoted;
  for (char c : library) {
    if (std::strchr("\"$`\\", c)) quoted += '\\';
    quoted += c;
  }
  return "LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}" + quoted + "\" %command%";
}

int run_doctor(const std::vector<std::string>& words) {
  const Args args(words, {{"library", true}, {"launch-line", true}, {"json"}});
  args.expect_positional(1, 1, "GAMEDIR");
  const std::string game = absolute_path(args.positional()[0]);
  std::error_code error;
  if (!fs::is_directory(game, error)) throw Failure(args.positional()[0] + ": not a folder");
  const bool has_line = args.flag("launch-line");
  const LaunchLine launch = has_line ? read_launch_line(args.value("launch-line"), game) : LaunchLine{};
  const std::string given = args.flag("library") ? args.value("library") : "";

  // The library the game will preload: the one the launch line names, else the one given, else
  // the one where the guide installs it (not the tool's own copy, which the game never sees).
  Library library;
  std::string shown;  // the library made absolute, as the launch option names it
  if (const std::string named = named_library(launch); !named.empty()) {
    library = {named, "the one the launch line preloads"};
    shown = named[0] == '/' ? named : game + "/" + named;
  } else if (!given.empty()) {
    library = {given, "given with --library"};
    shown = absolute_path(given);
  } else {
    library = {guide_library(), "where the players' guide installs it"};
    shown = library.path;
  }
  // Never a launch option the checks below would reject.
  std::string suggested;
  if (!preloadable(shown)) {
    shown = preloadable(guide_library()) ? guide_library() : "/path/to/libmox.so";
    suggested = shown;
  }

  Findings findings;
  check_library(library, suggested, findings);
  if (has_line) check_launch_line(args.value("launch-line"), launch, given, findings);
  check_executable(game, findings);
  check_database(game, findings);
  if (!fs::is_regular_file(game + "/mods/base/base.lua", error))
    findings.fix("mods/base/base.lua is missing: the loader starts no mods; install the base mod");
  else
    check_base_lua(game, findings);
  check_base_wren(game, findings);
  check_logs(game, findings);

  const std::string option = launch_option(shown);
  if (args.flag("json")) {
    std::string list;
    for (const Finding& f : findings.list())
      list += (list.empty() ? "" : ",") + std::string("{\"status\":\"") + f.status +
              "\",\"message\":" + json_string(f.message) + "}";
    out() << "{\"findings\":[" << list << "],\"launch_option\":" << json_string(option)
          << ",\"ok\":" << (findings.broken() ? "false" : "true") << "}\n";
  } else {
    for (const Finding& f : findings.list()) out() << f.status << ": " << f.message << "\n";
    out() << "launch option: " << option << "\n";
  }
  return findings.broken() ? 1 : 0;
}

}  // namespace

const Command kDoctorCommand = {
    "doctor", "checks a player's set-up and says what to fix",
    "usage: moxtool doctor GAMEDIR [--library PATH] [--launch-line TEXT] [--json]\n"
    "\n"
    "Checks, one line per finding ('ok:', 'fix:' for what breaks the set-up, 'warn:' for what\n"
    "is worth a look, 'note:' for a check that could not be made):\n"
    "  - the library the game will preload: the one the launch line names, else PATH, else\n"
    "    ~/.local/lib/mox/libmox.so (where the players' guide installs it): an absolute path\n"
    "    without spaces or colons (the dynamic linker splits LD_PRELOAD there, even inside\n"
    "    quotes), readable, a 64-bit x86 ELF shared object;\n"
    "  - the launch line, if given (the game's launch options as typed, in single quotes): its\n"
    "    LD_PRELOAD assignment expanded by /bin/sh as at the game's start (nothing is run; a\n"
    "    value with $(...) or backquotes is refused), adding to LD_PRELOAD instead of\n"
    "    replacing it, each entry checked;\n"
    "  - GAMEDIR/vorlund_release: the game's executable under its process name, fixed-address\n"
    "    64-bit x86, with a symbol table holding every symbol the loader uses;\n"
    "  - assets/bundle_db.blb: read by the loader's own reader;\n"
    "  - mods/base/base.lua and mods/base/wren/base.wren: present and compiling (neither is\n"
    "    run);\n"
    "  - mods/logs/: writable; the warnings and errors of the newest run in the newest log,\n"
    "    and mods/logs/crash.txt, if any.\n"
    "It ends with the launch option to use, for the library checked:\n"
    "  launch option: LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}/path/to/libmox.so\" %command%\n"
    "\n"
    "  --library       the loader library the game will preload\n"
    "  --launch-line   the launch options to check\n"
    "  --json          {findings: [{status, message}], launch_option, ok}\n"
    "\n"
    "Exit status 1 when any finding is 'fix'.\n",
    run_doctor};

}  // namespace moxtool
