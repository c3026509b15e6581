// moxtool doctor: a player's set-up checked the way support would, one finding a line, and the
// launch option to use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "dbutil/DB.h"
#include "host_elf.h"
#include "log_reader.h"
#include "process.h"
#include "tool.h"
#include "wren.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;

struct Finding {
  std::string status;  // "ok", "fix" (the set-up is broken), "warn" (worth a look), "note"
  std::string message;
};

class Findings {
 public:
  void ok(const std::string& message) { list_.push_back({"ok", message}); }
  void fix(const std::string& message) { list_.push_back({"fix", message}); }
  void warn(const std::string& message) { list_.push_back({"warn", message}); }
  void note(const std::string& message) { list_.push_back({"note", message}); }
  const std::vector<Finding>& list() const { return list_; }
  bool broken() const {
    return std::any_of(list_.begin(), list_.end(), [](const Finding& f) { return f.status == "fix"; });
  }

 private:
  std::vector<Finding> list_;
};

// ---- the library ----

void check_library(const std::string& library, Findings& findings) {
  if (library.empty()) {
    findings.fix("no loader library found: give the path of libmox.so with --library");
    return;
  }
  bool usable = true;
  if (library[0] != '/') {
    findings.fix("library path '" + library + "' is relative: the game resolves LD_PRELOAD "
                 "from its own folder, so give the absolute path");
    usable = false;
  }
  if (library.find_first_of(" :") != std::string::npos) {
    findings.fix("library path '" + library + "' contains a space or a colon: the dynamic "
                 "linker splits LD_PRELOAD there, quoted or not; move libmox.so to a folder "
                 "whose path has neither");
    usable = false;
  }
  ElfFile elf;
  try {
    elf = read_elf(library, false);
  } catch (const Failure& e) {
    findings.fix("library " + std::string(e.what()) + ": it must be readable");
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
    findings.fix("library " + library + " " + wrong + ": use the libmox.so of this release");
  } else if (usable) {
    findings.ok("library " + library + ": a readable 64-bit x86 shared object");
  }
}

// ---- the launch line ----

// One character of a shell word and how it was written.
struct ShellChar {
  char c;
  char quote;  // 0 unquoted, '\'' or '"' inside those quotes, '\\' escaped
};
using ShellWord = std::vector<ShellChar>;

// Splits `line` into words the way a POSIX shell does (quotes and backslashes; no expansion).
// False for an unterminated quote.
bool shell_words(const std::string& line, std::vector<ShellWord>& words) {
  ShellWord word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < line.size()) {
      word.push_back({line[++i], '\\'});
    } else if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      for (size_t k = i + 1; k < end; ++k) word.push_back({line[k], '\''});
      i = end;
    } else if (c == '"') {
      size_t k = i + 1;
      for (; k < line.size() && line[k] != '"'; ++k) {
        if (line[k] == '\\' && k + 1 < line.size() && std::strchr("$`\"\\", line[k + 1])) ++k;
        word.push_back({line[k], '"'});
      }
      if (k >= line.size()) return false;
      i = k;
    } else {
      word.push_back({c, 0});
    }
  }
  if (in_word) words.push_back(word);
  return true;
}

std::string text_of(const ShellWord& word, size_t from = 0) {
  std::string text;
  for (size_t i = from; i < word.size(); ++i) text += word[i].c;
  return text;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void check_launch_line(const std::string& line, const std::string& library, Findings& findings) {
  std::vector<ShellWord> words;
  if (!shell_words(line, words)) {
    findings.fix("launch line: a quote is not closed");
    return;
  }
  const std::string kName = "LD_PRELOAD=";
  const ShellWord* assignment = nullptr;
  for (const ShellWord& word : words) {
    bool plain = word.size() >= kName.size();
    for (size_t i = 0; plain && i < kName.size(); ++i)
      plain = word[i].quote == 0 && word[i].c == kName[i];
    if (plain) assignment = &word;
  }
  if (!assignment) {
    findings.fix("launch line does not set LD_PRELOAD: the loader is never loaded");
    return;
  }
  // What the shell expands: $LD_PRELOAD or ${LD_PRELOAD}, unless single-quoted or escaped.
  bool appends = false;
  std::string literal;
  const ShellWord& value = *assignment;
  for (size_t i = kName.size(); i < value.size(); ++i) {
    const bool expands = value[i].c == '$' && value[i].quote != '\'' && value[i].quote != '\\';
    const std::string rest = text_of(value, i);
    if (expands && rest.compare(0, 11, "$LD_PRELOAD") == 0 &&
        (rest.size() == 11 || !(std::isalnum(static_cast<unsigned char>(rest[11])) || rest[11] == '_'))) {
      appends = true;
      i += 10;
    } else if (expands && rest.compare(0, 13, "${LD_PRELOAD}") == 0) {
      appends = true;
      i += 12;
    } else {
      literal += value[i].c;
    }
  }
  if (!appends)
    findings.fix("launch line replaces LD_PRELOAD instead of adding to it: whatever the system "
                 "preloads (an overlay, for one) is lost; write LD_PRELOAD=\"$LD_PRELOAD:...\"");
  // The dynamic linker's own split, at colons and spaces.
  std::vector<std::string> entries;
  std::string entry;
  for (char c : literal + ":") {
    if (c == ':' || c == ' ') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  const bool named = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
    return e == library || same_file(e, library);
  });
  if (named) {
    if (appends) findings.ok("launch line adds the library to LD_PRELOAD");
    return;
  }
  if (!library.empty() && library.find(' ') != std::string::npos &&
      line.find(library) != std::string::npos) {
    if (literal.find(' ') == std::string::npos)
      findings.fix("launch line: the library path is not quoted, so the shell cuts it at its "
                   "space (and quoting alone will not do: see the library finding)");
    else
      findings.fix("launch line: the quoted library path still breaks at its space, where the "
                   "dynamic linker splits LD_PRELOAD; move libmox.so to a path without spaces");
    return;
  }
  findings.fix("launch line does not preload " + (library.empty() ? "the loader" : library) +
               (entries.empty() ? "" : " (it preloads " + entries.back() + ")"));
}

// ---- the game executable ----

void check_executable(const std::string& game, Findings& findings) {
  const std::string path = game + "/vorlund_release";
  std::error_code error;
  if (!fs::exists(path, error)) {
    findings.fix("no vorlund_release in the game folder: the loader starts only in a process of "
                 "that name, so the game's executable must keep it");
    return;
  }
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
  if (elf.type != kElfExecutable) {
    findings.fix("vorlund_release is position-independent: the loader needs the game's "
                 "fixed-address executable, whose symbol values are its addresses");
    return;
  }
  if (!elf.has_symtab) {
    findings.fix("vorlund_release has no symbol table (it was stripped): the loader finds the "
                 "engine's functions there by name; restore the original executable");
    return;
  }
  std::vector<std::string> missing_required;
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
    const mox::db::DieselDB db(game + "/");
    findings.ok("assets/bundle_db.blb: read by the loader's reader, " + std::to_string(db.FileCount()) +
                " entries");
  } catch (const mox::db::DatabaseError& e) {
    std::string reason = e.what();
    if (reason.compare(0, game.size() + 1, game + "/") == 0) reason = reason.substr(game.size() + 1);
    findings.fix(reason + ": the game would start without its bundle database "
                 "(mox.asset_db and Wren asset hooks fail); verify the game's files");
  }
}

// ---- the base mod ----

std::string lua_quote(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c < 0x20) {
      quoted += "\\" + std::to_string(c);
      continue;
    }
    quoted += static_cast<char>(c);
  }
  return quoted + "\"";
}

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
             "local f, err = loadfile(" + lua_quote("mods/base/base.lua") + ")\n"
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

struct WrenCheck {
  std::string source;
  std::vector<std::string> errors;
};

void wren_errors(WrenVM* vm, WrenErrorType type, const char* module, int line, const char* message) {
  if (type != WREN_ERROR_COMPILE) return;
  auto* check = static_cast<WrenCheck*>(wrenGetUserData(vm));
  (void)module;
  check->errors.push_back("mods/base/wren/base.wren:" + std::to_string(line) + ": " + message);
}

void wren_source(WrenVM* vm) {
  const auto* check = static_cast<WrenCheck*>(wrenGetUserData(vm));
  wrenSetSlotBytes(vm, 0, check->source.data(), check->source.size());
}

WrenForeignMethodFn bind_source(WrenVM*, const char*, const char* className, bool, const char*) {
  return std::strcmp(className, "MoxtoolDoctorSource__") == 0 ? wren_source : nullptr;
}

// Compiles the base mod's entry module without running it, in a VM of its own (the loader's VM
// would run it). The compiler is the loader's; names of the check are kept out of the way of
// the module's own.
void check_base_wren(const std::string& game, Findings& findings) {
  const std::string path = game + "/mods/base/wren/base.wren";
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
  struct Free {
    WrenVM* vm;
    ~Free() { wrenFreeVM(vm); }
  } free_vm{vm};
  const WrenInterpretResult result = wrenInterpret(
      vm, "base/base",
      "import \"meta\" for Meta as MoxtoolDoctorMeta__\n"
      "class MoxtoolDoctorSource__ { foreign static text }\n"
      "if (MoxtoolDoctorMeta__.compile(MoxtoolDoctorSource__.text) == null) Fiber.abort(\"\")\n");
  if (result == WREN_RESULT_SUCCESS) {
    findings.ok("mods/base/wren/base.wren compiles");
  } else if (!check.errors.empty()) {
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
    std::string first_error;
    try {
      for (const LogEntry& entry : read_log(read_file(logs + "/" + last)))
        if (entry.type == "FATAL ERROR" && first_error.empty()) first_error = entry.first_line();
    } catch (const Failure&) {
      first_error = "(the log cannot be read)";
    }
    if (first_error.empty())
      findings.ok("last log mods/logs/" + last + ": no errors");
    else
      findings.warn("last log mods/logs/" + last + ": first error: " + first_error);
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

// The option to put in the game's launch options: the library after whatever is preloaded.
std::string launch_option(const std::string& library) {
  std::string quoted;
  for (char c : library.empty() ? std::string("/path/to/libmox.so") : library) {
    if (std::strchr("\"$`\\", c)) quoted += '\\';
    quoted += c;
  }
  return "LD_PRELOAD=\"$LD_PRELOAD:" + quoted + "\" %command%";
}

int run_doctor(const std::vector<std::string>& words) {
  const Args args(words, {{"library", true}, {"launch-line", true}, {"json"}});
  args.expect_positional(1, 1, "GAMEDIR");
  const std::string game = absolute_path(args.positional()[0]);
  std::error_code error;
  if (!fs::is_directory(game, error)) throw Failure(args.positional()[0] + ": not a folder");
  const std::string library = args.flag("library") ? args.value("library") : loader_library();

  Findings findings;
  check_library(library, findings);
  if (args.flag("launch-line")) check_launch_line(args.value("launch-line"), library, findings);
  check_executable(game, findings);
  check_database(game, findings);
  if (!fs::is_regular_file(game + "/mods/base/base.lua", error))
    findings.fix("mods/base/base.lua is missing: the loader starts no mods; install the base mod");
  else
    check_base_lua(game, findings);
  check_base_wren(game, findings);
  check_logs(game, findings);

  const std::string option =
      launch_option(library.empty() || library[0] == '/' ? library : absolute_path(library));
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
    "  - the library (PATH, default the libmox.so that ships with the tool): an absolute path\n"
    "    without spaces or colons (the dynamic linker splits LD_PRELOAD there, even inside\n"
    "    quotes), readable, a 64-bit x86 ELF shared object;\n"
    "  - the launch line, if given (the game's launch options as typed): it sets LD_PRELOAD,\n"
    "    adds to it ($LD_PRELOAD kept) instead of replacing it, and names the library;\n"
    "  - GAMEDIR/vorlund_release: the game's executable under its process name, fixed-address\n"
    "    64-bit x86, with a symbol table holding every symbol the loader uses;\n"
    "  - assets/bundle_db.blb: read by the loader's own reader;\n"
    "  - mods/base/base.lua and mods/base/wren/base.wren: present and compiling (neither is\n"
    "    run);\n"
    "  - mods/logs/: writable; the newest log's first error and mods/logs/crash.txt, if any.\n"
    "It ends with the launch option to use:\n"
    "  launch option: LD_PRELOAD=\"$LD_PRELOAD:/path/to/libmox.so\" %command%\n"
    "\n"
    "  --library       the loader library the game will preload\n"
    "  --launch-line   the launch options to check\n"
    "  --json          {findings: [{status, message}], launch_option, ok}\n"
    "\n"
    "Exit status 1 when any finding is 'fix'.\n",
    run_doctor};

}  // namespace moxtool
