// The framework's conflict lines, taken apart. Their forms are fixed by examples/base
// (base.lua's report_conflict, base/api/assets.wren's hook and meet); a line of another form
// is not a conflict, and a mod id with a quote in it cannot be told from the line around it.
#include "asset_conflicts.h"

#include <algorithm>
#include <regex>

namespace moxtool {

namespace {

// "'a' and 'b'" or "'a', 'b' and 'c'": the ids in order.
std::vector<std::string> quoted_ids(const std::string& list) {
  static const std::regex id("'([^']+)'");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
    ids.push_back((*it)[1]);
  return ids;
}

// Lua mods' files: the one registered last wins.
bool lua_files(const std::string& line, AssetConflict& conflict) {
  static const std::regex form(
      "\\[base\\] (mods ('[^']+'(?:, '[^']+')* and '[^']+') (?:both|all) replace (.+): "
      "'([^']+)' wins \\(.+\\))");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return false;
  conflict = {quoted_ids(match[2]), match[3], match[4], match[1]};
  return true;
}

// Two Wren mods' hooks: the first keeps the asset.
bool wren_hooks(const std::string& line, AssetConflict& conflict) {
  static const std::regex form(
      "\\[WREN\\] \\[base\\] (mods '([^']+)' and '([^']+)' both hook (.+): '([^']+)' keeps it "
      "\\(hooked first\\), '[^']+' gets none)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return false;
  conflict = {{match[2], match[3]}, match[4], match[5], match[1]};
  return true;
}

// A Wren mod's hook and a Lua mod's file: the hook wins unless it is a fallback.
bool hook_and_file(const std::string& line, AssetConflict& conflict) {
  static const std::regex form(
      "\\[WREN\\] \\[base\\] (mod '([^']+)' hooks (.+) and mod '([^']+)' replaces it from Lua: "
      "'([^']+)' wins.*)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return false;
  conflict = {{match[2], match[4]}, match[3], match[5], match[1]};
  return true;
}

}  // namespace

std::vector<AssetConflict> asset_conflicts(const std::vector<LogEntry>& entries) {
  std::vector<AssetConflict> conflicts;
  for (const LogEntry& entry : entries) {
    if (entry.type != "WARNING") continue;
    const std::string line = entry.first_line();
    AssetConflict conflict;
    if (!lua_files(line, conflict) && !wren_hooks(line, conflict) &&
        !hook_and_file(line, conflict))
      continue;
    const bool seen = std::any_of(conflicts.begin(), conflicts.end(), [&](const AssetConflict& c) {
      return c.message == conflict.message;
    });
    if (!seen) conflicts.push_back(conflict);
  }
  return conflicts;
}

}  // namespace moxtool
