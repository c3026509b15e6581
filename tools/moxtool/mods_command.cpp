// moxtool mods: a game folder's mods for a player without a mod manager: what is installed and
// loads in what order, switching mods on and off, installing them from archives, removing them,
// and the problems that keep mods from loading or one mod's asset from reaching the game.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "asset_conflicts.h"
#include "game_run.h"
#include "log_reader.h"
#include "mod_install.h"
#include "mod_set.h"
#include "tool.h"
#include "util/files.h"
#include "util/util.h"

namespace moxtool {

namespace {

namespace util = vldhook::Util;
using mods::Dependency;
using mods::Mod;
using mods::ModSet;
using mods::Need;

// One problem that keeps mods from loading, with the ids it concerns.
struct Problem {
  Problem(std::vector<std::string> ids, std::string text, std::string asset_shown = "",
          std::string winner = "")
      : mods(std::move(ids)), message(std::move(text)), asset(std::move(asset_shown)),
        wins(std::move(winner)) {}
  std::vector<std::string> mods;
  std::string message;
  std::string asset;  // for two mods replacing one asset: the asset, and the mod that wins
  std::string wins;
};

std::string quoted(const std::string& id) { return "'" + id + "'"; }

std::string listed(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

std::string asked(const Dependency& dependency) {
  const std::string constraints = mods::constraints_text(dependency.requirement.constraints);
  return dependency.requirement.id + (constraints.empty() ? "" : " " + constraints);
}

const char* need_text(Need need) {
  switch (need) {
    case Need::kMet:
      return "ok";
    case Need::kMissing:
      return "not installed";
    case Need::kDisabled:
      return "disabled";
    case Need::kNoVersion:
      return "gives no version";
    case Need::kTooOld:
      return "too old";
    case Need::kTooNew:
      return "too new";
    case Need::kNotLoaded:
      return "does not load";
    case Need::kCircle:
      return "in a circle";
  }
  return "";
}

std::string need_message(const Mod& mod, const Dependency& dependency) {
  const std::string head = "mod " + quoted(mod.manifest.id) + " needs " + quoted(asked(dependency));
  const std::string& them = dependency.requirement.id;
  switch (dependency.need) {
    case Need::kMissing:
      return head + ", which is not installed";
    case Need::kDisabled:
      return head + ", which is disabled";
    case Need::kNoVersion:
      return head + ", and " + quoted(them) + " gives no version";
    case Need::kTooOld:
    case Need::kTooNew:
      return head + ", and " + quoted(them) + " is " + dependency.found + " (" +
             need_text(dependency.need) + ")";
    case Need::kNotLoaded:
      return head + ", which does not load";
    default:
      return "";
  }
}

// What keeps this mod from loading, one message each (circles are reported once for all the
// mods on them). Nothing for a disabled mod: it is off because the player said so.
std::vector<Problem> problems_of(const ModSet& set, const Mod& mod) {
  std::vector<Problem> problems;
  const std::string& id = mod.manifest.id;
  if (!mod.enabled) return problems;
  if (!mod.unreadable.empty())
    problems.push_back({{id}, "mod " + quoted(id) + " does not load: " + mod.unreadable});
  for (const std::string& error : mod.manifest.errors)
    problems.push_back({{id}, "mod " + quoted(id) + " does not load: " + error});
  for (const std::string& other : mod.conflicting) {
    const Mod* them = set.find(other);
    const std::string version =
        them && !them->manifest.version.empty() ? " " + them->manifest.version : "";
    problems.push_back({{id, other},
                        "mod " + quoted(id) + " conflicts with " + quoted(other + version) +
                            ", which is installed and enabled: " + quoted(id) + " does not load"});
  }
  for (const Dependency& dependency : mod.dependencies)
    if (dependency.need != Need::kMet && dependency.need != Need::kCircle)
      problems.push_back({{id, dependency.requirement.id}, need_message(mod, dependency)});
  return problems;
}

Problem circle_problem(const std::vector<std::string>& circle) {
  std::string path;
  for (const std::string& id : circle) path += (path.empty() ? "" : " -> ") + id;
  return {{circle.begin(), circle.end() - 1},
          "mods depend on each other in a circle, none of them loads: " + path};
}

// problems_of and the circles the mod is on: all that keeps it out, as list shows it.
std::vector<Problem> listed_problems(const ModSet& set, const Mod& mod) {
  std::vector<Problem> problems = problems_of(set, mod);
  for (const std::vector<std::string>& circle : set.circles)
    if (std::find(circle.begin(), circle.end(), mod.manifest.id) != circle.end())
      problems.push_back(circle_problem(circle));
  return problems;
}

// Every problem of the folder: the mods' own, then circles of dependencies and of after entries.
std::vector<Problem> all_problems(const ModSet& set) {
  std::vector<Problem> problems;
  for (const Mod& mod : set.mods)
    for (Problem& problem : problems_of(set, mod)) problems.push_back(std::move(problem));
  for (const std::vector<std::string>& circle : set.circles)
    problems.push_back(circle_problem(circle));
  if (!set.after_circle.empty())
    problems.push_back({set.after_circle,
                        "the after entries of these mods go round in a circle, so the one that "
                        "closes it is ignored: " +
                            listed(set.after_circle)});
  return problems;
}

// Lines that do not keep anything from loading but are worth fixing.
std::vector<std::string> warnings_of(const ModSet& set) {
  std::vector<std::string> warnings;
  for (const Mod& mod : set.mods)
    warnings.insert(warnings.end(), mod.manifest.warnings.begin(), mod.manifest.warnings.end());
  for (const std::string& id : set.disabled_unknown)
    warnings.push_back("mods/disabled.txt names " + quoted(id) + ", which is not installed");
  return warnings;
}

std::string json_list(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (const std::string& item : texts) text += (text.size() > 1 ? "," : "") + json_string(item);
  return text + "]";
}

std::string json_or_null(const std::string& text) {
  return text.empty() ? "null" : json_string(text);
}

std::string messages(const std::vector<Problem>& problems) {
  std::vector<std::string> texts;
  for (const Problem& problem : problems) texts.push_back(problem.message);
  return json_list(texts);
}

std::string mod_json(const ModSet& set, const Mod& mod) {
  const mods::Manifest& manifest = mod.manifest;
  std::string text =
      "{\"id\":" + json_string(manifest.id) + ",\"name\":" + json_string(manifest.name) +
      ",\"version\":" + json_or_null(manifest.version) +
      ",\"enabled\":" + (mod.enabled ? "true" : "false") +
      ",\"loads\":" + (mod.loads ? "true" : "false") +
      ",\"order\":" + (mod.order ? std::to_string(mod.order) : "null") + ",\"depends\":[";
  for (size_t i = 0; i < mod.dependencies.size(); ++i) {
    const Dependency& dependency = mod.dependencies[i];
    text += (i ? "," : "") + std::string("{\"id\":") + json_string(dependency.requirement.id) +
            ",\"constraints\":" +
            json_string(mods::constraints_text(dependency.requirement.constraints)) +
            ",\"found\":" + json_or_null(dependency.found) +
            ",\"state\":" + json_string(need_text(dependency.need)) + "}";
  }
  std::vector<std::string> after, conflicts;
  for (const mods::Requirement& entry : manifest.after) after.push_back(entry.id);
  for (const mods::Requirement& entry : manifest.conflicts) conflicts.push_back(entry.text);
  return text + "],\"after\":" + json_list(after) + ",\"conflicts\":" + json_list(conflicts) +
         ",\"conflicting\":" + json_list(mod.conflicting) +
         ",\"problems\":" + messages(listed_problems(set, mod)) + "}";
}

// "ORDER ID "NAME" VERSION on|off", then what keeps it out and one line per dependency.
void print_mod(const ModSet& set, const Mod& mod) {
  const mods::Manifest& manifest = mod.manifest;
  out() << (mod.order ? std::to_string(mod.order) : "-") << " " << manifest.id << " "
        << json_string(manifest.name) << " " << (manifest.version.empty() ? "-" : manifest.version)
        << " " << (mod.enabled ? "on" : "off");
  if (!mod.enabled) out() << " (disabled in mods/disabled.txt)";
  out() << "\n";
  for (const Problem& problem : listed_problems(set, mod))
    out() << "    problem: " << problem.message << "\n";
  for (const Dependency& dependency : mod.dependencies) {
    out() << "    needs " << asked(dependency) << ": ";
    if (dependency.need != Need::kMissing)
      out() << "found " << (dependency.found.empty() ? "no version" : dependency.found) << ", ";
    out() << need_text(dependency.need) << "\n";
  }
  if (!manifest.after.empty()) {
    std::vector<std::string> after;
    for (const mods::Requirement& entry : manifest.after) after.push_back(entry.id);
    out() << "    after: " << listed(after) << "\n";
  }
  if (!manifest.conflicts.empty()) {
    std::vector<std::string> conflicts;
    for (const mods::Requirement& entry : manifest.conflicts) conflicts.push_back(entry.text);
    out() << "    conflicts: " << listed(conflicts) << "\n";
  }
}

int run_list(const std::string& mods_dir, const Args& args) {
  args.expect_positional(2, 2, "nothing after 'list'");
  const ModSet set = mods::scan_mods(mods_dir);
  if (args.flag("json")) {
    std::string text = "{\"mods\":[";
    for (size_t i = 0; i < set.mods.size(); ++i)
      text += (i ? "," : "") + mod_json(set, set.mods[i]);
    out() << text << "],\"order\":" << json_list(set.order) << "}\n";
    return 0;
  }
  for (const Mod& mod : set.mods) print_mod(set, mod);
  out() << "load order: " << (set.order.empty() ? "(none)" : listed(set.order)) << "\n";
  return 0;
}

// What the run of the game said about assets: the conflicts found, or why they were not looked
// for ("" when they were).
struct AssetCheck {
  std::vector<AssetConflict> conflicts;
  std::string unchecked;
  bool failed = false;  // the run was tried and did not finish
};

// Runs the game folder as moxtool test does and collects the framework's conflict lines.
// Not run when it cannot show anything: a conflict takes two mods, and without mods/base/ the
// game loads none.
AssetCheck check_assets(const std::string& game, const ModSet& set, bool run) {
  AssetCheck check;
  if (!run) {
    check.unchecked = "--no-run given";
    return check;
  }
  if (set.order.size() < 2) return check;
  if (!util::DirectoryExists(game + "/mods/base")) {
    check.unchecked = "there is no mods/base/ (the mod framework), so the game loads no mods";
    return check;
  }
  const GameRunSettings settings;
  GameRun played;
  try {
    played = run_game_folder(absolute_path(game), settings);
  } catch (const Failure& e) {
    check.unchecked = std::string("the game could not run: ") + e.what();
    check.failed = true;
    return check;
  }
  // Conflicts reported before a failure are real; the ones after it were never reported.
  check.conflicts = asset_conflicts(newest_run(read_log(played.result.out)));
  const ChildResult& result = played.result;
  if (result.status != 0 || result.timed_out) {
    check.unchecked = "the game's run failed (" + exit_text(result, settings.timeout) +
                      "): 'moxtool test' shows why, --no-run skips the run";
    check.failed = true;
  }
  return check;
}

Problem conflict_problem(const AssetConflict& conflict) {
  return {conflict.mods, conflict.message, conflict.asset, conflict.winner};
}

int run_check(const std::string& mods_dir, const Args& args) {
  args.expect_positional(2, 2, "nothing after 'check'");
  const ModSet set = mods::scan_mods(mods_dir);
  std::vector<Problem> problems = all_problems(set);
  const AssetCheck assets = check_assets(args.positional()[0], set, !args.flag("no-run"));
  for (const AssetConflict& conflict : assets.conflicts)
    problems.push_back(conflict_problem(conflict));
  const std::vector<std::string> warnings = warnings_of(set);
  const bool checked = assets.unchecked.empty();
  const int status = problems.empty() && !assets.failed ? 0 : 1;
  if (args.flag("json")) {
    std::string text = "{\"problems\":[";
    for (size_t i = 0; i < problems.size(); ++i) {
      const Problem& problem = problems[i];
      text += (i ? "," : "") + std::string("{\"mods\":") + json_list(problem.mods) +
              ",\"message\":" + json_string(problem.message);
      if (!problem.asset.empty())
        text += ",\"asset\":" + json_string(problem.asset) + ",\"wins\":" + json_string(problem.wins);
      text += "}";
    }
    out() << text << "],\"warnings\":" << json_list(warnings)
          << ",\"order\":" << json_list(set.order)
          << ",\"assets_checked\":" << (checked ? "true" : "false")
          << ",\"assets_note\":" << json_or_null(assets.unchecked)
          << ",\"ok\":" << (problems.empty() && checked ? "true" : "false") << "}\n";
    return status;
  }
  for (const Problem& problem : problems) out() << "problem: " << problem.message << "\n";
  for (const std::string& warning : warnings) out() << "warning: " << warning << "\n";
  if (!checked) out() << "not checked: two mods replacing one asset: " << assets.unchecked << "\n";
  std::string verdict = "ok: ";
  if (!problems.empty()) verdict = std::to_string(problems.size()) + " problem(s); ";
  else if (!checked) verdict = "no problem found, but not all was checked; ";
  out() << verdict << set.order.size() << " mod(s) load"
        << (set.order.empty() ? "" : ", in this order: " + listed(set.order)) << "\n";
  return status;
}

// The installed mod `id`, or Failure naming what is there instead.
const Mod& installed_mod(const ModSet& set, const std::string& id) {
  const std::string refusal = mods::id_refusal(id);
  if (!refusal.empty()) throw Failure(refusal);
  const Mod* mod = set.find(id);
  if (!mod)
    throw Failure("no mod " + quoted(id) + " is installed (there is no mods/" + id + "/mod.txt)");
  return *mod;
}

// Ids of the enabled mods, other than `id`, with a depends entry naming it.
std::vector<std::string> dependants(const ModSet& set, const std::string& id) {
  std::vector<std::string> ids;
  for (const Mod& mod : set.mods)
    for (const mods::Requirement& entry : mod.manifest.depends)
      if (mod.enabled && entry.id == id && mod.manifest.id != id) {
        ids.push_back(mod.manifest.id);
        break;
      }
  return ids;
}

// Writes mods/disabled.txt whole under a temporary name, then renames it over the old one.
void write_disabled(const std::string& mods_dir, const std::string& text) {
  const util::FileDescriptor folder(::open(mods_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw Failure(mods_dir + ": " + std::strerror(errno));
  const util::ReplaceOutcome outcome =
      util::ReplaceFileAt(folder.get(), "disabled.txt", ".disabled.txt.moxtool-",
                          [&](int fd) { return util::WriteAll(fd, text.data(), text.size()); });
  if (outcome.is_link)
    throw Failure("mods/disabled.txt is a symbolic link; not followed, not changed");
  if (outcome.error != 0)
    throw Failure("mods/disabled.txt: " + std::string(std::strerror(outcome.error)) +
                  "; not changed");
}

std::string trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(" \t\r\n") + 1 - first);
}

int run_switch(const std::string& mods_dir, const Args& args, bool enable) {
  args.expect_positional(3, 3, "ID");
  const std::string& id = args.positional()[2];
  const ModSet before = mods::scan_mods(mods_dir);
  const Mod& mod = installed_mod(before, id);
  std::string text;
  const int error = util::ReadRegularFile(mods_dir + "/disabled.txt", text, 1024 * 1024);
  if (error != 0 && error != ENOENT)
    throw Failure("mods/disabled.txt: " + util::OpenFailureText(error));
  if (enable == mod.enabled) {
    out() << "mod " << quoted(id) << " is already " << (enable ? "enabled" : "disabled") << "\n";
    return 0;
  }
  if (enable) {
    // Every line that lists it goes; comments and the other lines stay as they were.
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(start, end - start);
      if (trimmed(line) != id) kept += line;
      start = end;
    }
    text = kept;
  } else {
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += id + "\n";
  }
  write_disabled(mods_dir, text);
  out() << (enable ? "enabled " : "disabled ") << quoted(id) << " (mods/disabled.txt)\n";
  const ModSet after = mods::scan_mods(mods_dir);
  if (enable) {
    for (const Problem& problem : problems_of(after, *after.find(id)))
      out() << "note: " << problem.message << "\n";
  } else if (!dependants(after, id).empty()) {
    out() << "note: these enabled mods need " << quoted(id)
          << " and do not load while it is disabled: " << listed(dependants(after, id)) << "\n";
  }
  return 0;
}

bool is_sha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Refuses the archive unless its SHA-256 is `expected` (any case), before anything is written.
void check_digest(const std::string& archive, std::string expected) {
  if (!is_sha256(expected))
    throw UsageError("--sha256 takes 64 hex digits, not '" + expected + "'");
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string bytes = read_file(archive);
  std::string actual;
  try {
    actual = util::sha256(bytes);
  } catch (const std::runtime_error& e) {
    throw Failure(archive + ": cannot compute its SHA-256: " + e.what());
  }
  if (actual != expected)
    throw Failure(archive + ": its SHA-256 is " + actual + ", not " + expected +
                  " as given; nothing installed");
}

int run_install(const std::string& mods_dir, const Args& args) {
  args.expect_positional(3, 3, "ARCHIVE");
  const std::string archive = args.positional()[2];
  if (util::GetFileType(archive) != util::FT_FILE) throw Failure(archive + ": no such file");
  if (args.flag("sha256")) check_digest(archive, args.value("sha256"));
  const mods::Installed installed = mods::install_archive(mods_dir, archive, args.flag("replace"));
  for (const std::string& note : installed.notes) out() << "note: " << note << "\n";
  const ModSet set = mods::scan_mods(mods_dir);
  const Mod* found = set.find(installed.id);
  if (!found) throw Failure("mods/" + installed.id + " was moved in but is gone again");
  const Mod& mod = *found;
  out() << (installed.replaced ? "replaced " : "installed ") << "mods/" << installed.id << " ("
        << mod.manifest.name << (mod.manifest.version.empty() ? "" : " " + mod.manifest.version)
        << ")\n";
  if (!mod.enabled)
    out() << "note: " << quoted(installed.id) << " is disabled in mods/disabled.txt\n";
  for (const Problem& problem : problems_of(set, mod)) out() << "note: " << problem.message << "\n";
  return 0;
}

int run_remove(const std::string& mods_dir, const Args& args) {
  args.expect_positional(3, 3, "ID");
  const std::string& id = args.positional()[2];
  const ModSet set = mods::scan_mods(mods_dir);
  installed_mod(set, id);
  const std::vector<std::string> needing = dependants(set, id);
  if (!needing.empty() && !args.flag("force"))
    throw Failure("enabled mods need " + quoted(id) + ": " + listed(needing) +
                  " (disable or remove them first, or --force); nothing removed");
  for (const std::string& note : mods::remove_folder(mods_dir, id))
    out() << "note: " << note << "\n";
  out() << "removed mods/" << id << "\n";
  if (!needing.empty())
    out() << "note: these enabled mods need " << quoted(id)
          << " and do not load now: " << listed(needing) << "\n";
  return 0;
}

struct Subcommand {
  const char* name;
  std::vector<OptionSpec> options;
  int (*run)(const std::string& mods_dir, const Args& args);
};

int run_enable(const std::string& mods_dir, const Args& args) {
  return run_switch(mods_dir, args, true);
}
int run_disable(const std::string& mods_dir, const Args& args) {
  return run_switch(mods_dir, args, false);
}

const Subcommand kSubcommands[] = {
    {"list", {{"json"}}, run_list},
    {"check", {{"json"}, {"no-run"}}, run_check},
    {"enable", {}, run_enable},
    {"disable", {}, run_disable},
    {"install", {{"sha256", true}, {"replace"}}, run_install},
    {"remove", {{"force"}}, run_remove},
};

int run_mods(const std::vector<std::string>& words) {
  // Read once with every option to find the subcommand, then again with its own.
  const Args all(words, {{"json"}, {"no-run"}, {"sha256", true}, {"replace"}, {"force"}});
  all.expect_positional(2, SIZE_MAX, all.positional().empty() ? "GAMEDIR" : "SUBCOMMAND");
  const std::string& name = all.positional()[1];
  for (const Subcommand& subcommand : kSubcommands) {
    if (name != subcommand.name) continue;
    const Args args(words, subcommand.options);
    const std::string& game = args.positional()[0];
    if (!util::DirectoryExists(game)) throw Failure(game + ": not a folder");
    return subcommand.run(game + "/mods", args);
  }
  throw UsageError("unknown subcommand '" + name + "'");
}

}  // namespace

const Command kModsCommand = {
    "mods", "lists, switches, installs, removes and checks a game folder's mods",
    "usage: moxtool mods GAMEDIR list [--json]\n"
    "       moxtool mods GAMEDIR enable|disable ID\n"
    "       moxtool mods GAMEDIR install ARCHIVE [--sha256 HEX] [--replace]\n"
    "       moxtool mods GAMEDIR remove ID [--force]\n"
    "       moxtool mods GAMEDIR check [--json] [--no-run]\n"
    "\n"
    "The mods of GAMEDIR/mods as the example framework loads them: a mod is a folder with a\n"
    "mod.txt (not base/, logs/ or settings/), its id the folder's name; mods/disabled.txt lists\n"
    "the ids of the mods switched off.\n"
    "  list      each mod: its place in the load order ('-' when it does not load), id, name,\n"
    "            version, on or off, what keeps it from loading, and each dependency with the\n"
    "            version asked for and found; then the load order\n"
    "  enable    takes ID out of mods/disabled.txt (comments and other lines kept)\n"
    "  disable   adds ID to mods/disabled.txt\n"
    "  install   installs the one mod of a ZIP archive: mod.txt at its top (the id is the\n"
    "            archive's name without .zip) or one top folder holding mod.txt (the id is\n"
    "            that folder's name); what macOS adds (a __MACOSX/ folder, .DS_Store\n"
    "            files) is left out. Extracted into a temporary folder mods/.moxtool-new-*\n"
    "            and moved in only once complete; leftovers of interrupted runs are cleaned up\n"
    "            first\n"
    "  remove    removes mods/ID (moved aside, then deleted)\n"
    "  check     dependencies missing, disabled, not loading, too old or too new; circles;\n"
    "            declared conflicts; and two mods replacing one asset, as the framework\n"
    "            reports it at start-up: the folder is run in the game as 'moxtool test' runs\n"
    "            it (5 frames), unless fewer than two mods load. Each problem names the mods\n"
    "            concerned. When the run is skipped or fails, a 'not checked:' line says so\n"
    "            and the last line is not 'ok'\n"
    "\n"
    "  --json      list: {mods: [{id, name, version, enabled, loads, order, depends: [{id,\n"
    "              constraints, found, state}], after, conflicts, conflicting, problems}],\n"
    "              order}; check: {problems: [{mods, message, asset, wins}], warnings,\n"
    "              order, assets_checked, assets_note, ok} (asset and wins only for two mods\n"
    "              replacing one asset; ok is false when the assets were not checked)\n"
    "  --no-run    check without running the game (for a folder where it cannot run)\n"
    "  --sha256    install only an archive with this SHA-256 (64 hex digits)\n"
    "  --replace   install over an installed mod of the same id (kept until the new one is in)\n"
    "  --force     remove a mod that enabled mods depend on\n"
    "\n"
    "Exit status 1 when check finds a problem or its run of the game fails, and when a\n"
    "change is refused (nothing is changed then).\n",
    run_mods};

}  // namespace moxtool
