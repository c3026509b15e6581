// Import name resolution. A module name is also a path (mods/<first segment>/<scripts root>/
// <the rest>.wren), so every name is brought to its one plain spelling before it is checked
// or used: otherwise "base/api/../../m/x" would pass as a shared base module and read another
// mod's file, and one file could load twice under two names.
#include "tweaker/wren_module_names.h"

#include <vector>

#include "util/files.h"

namespace vldhook::wren {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::vector<std::string> split(const std::string& name) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    segments.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  segments.push_back(name.substr(start));
  return segments;
}

// `name` with its "." and ".." segments resolved into `out`; empty when that works, else why
// it does not.
std::string normalise(const std::string& name, std::string& out) {
  if (Util::HoldsZeroByte(name)) return "it holds a zero byte";
  const std::vector<std::string> segments = split(name);
  if (segments[0] == "." || segments[0] == "..") return "it names no mod folder";
  std::vector<const std::string*> kept;
  for (const std::string& segment : segments) {
    if (segment.empty()) return "it has an empty segment";
    if (segment == ".") continue;
    if (segment != "..") {
      kept.push_back(&segment);
      continue;
    }
    if (kept.size() < 2) return "its '..' segments climb out of the mod folder '" + segments[0] + "'";
    kept.pop_back();
  }
  // "m/x/.." would be read as the module "m" (mods/m/<root>/m.wren), which it did not name.
  if (kept.size() == 1 && segments.size() > 1) return "it names the mod folder, not a module in it";
  out.clear();
  for (const std::string* segment : kept) {
    if (!out.empty()) out += '/';
    out += *segment;
  }
  return "";
}

// The importer up to and including its first (or last) "/", or empty when it holds none.
std::string folder_of(const std::string& importer, bool mod_root) {
  const size_t cut = mod_root ? importer.find('/') : importer.rfind('/');
  return cut == std::string::npos ? "" : importer.substr(0, cut + 1);
}

// Why `importer` may not import the plain (normalised) `name`, or empty when it may.
std::string access_refusal(const std::string& importer, const std::string& name) {
  if (name == "base/native" || starts_with(name, "base/native/") || starts_with(name, "base/api/"))
    return "";
  if (name == "meta" || name == "random" || importer == "__root") return "";
  if (starts_with(name, "base/"))
    return starts_with(importer, "base/") ? "" : "only the base mod imports its private modules";
  return "another mod's module is imported as '__raw_force_load/" + name + "'";
}

Resolution refused(std::string why) { return Resolution{"", std::move(why)}; }

}  // namespace

Resolution resolve_module(const std::string& importer, const std::string& name) {
  std::string full = name;
  bool checked = false;  // relative and force-loaded names may name any module they reach
  if (starts_with(name, "./") || starts_with(name, ".../")) {
    const bool mod_root = name[1] == '.';
    const std::string folder = folder_of(importer, mod_root);
    if (folder.empty()) return refused("a relative name needs an importing module inside a mod");
    full = folder + name.substr(mod_root ? 4 : 2);
    checked = true;
  } else if (starts_with(name, "__raw_force_load/")) {
    full = name.substr(17);
    checked = true;
  }
  Resolution result;
  result.refusal = normalise(full, result.name);
  if (!result.refusal.empty()) return refused(result.refusal);
  if (!checked) result.refusal = access_refusal(importer, result.name);
  if (!result.refusal.empty()) result.name.clear();
  return result;
}

std::string scripts_root_refusal(const std::string& root) {
  if (Util::HoldsZeroByte(root)) return "it holds a zero byte";
  if (root.empty() || root[0] == '/') return "it is not a folder inside the mod folder";
  for (const std::string& segment : split(root)) {
    if (segment.empty()) return "it has an empty segment";
    if (segment == "..") return "it climbs out of the mod folder";
  }
  return "";
}

}  // namespace vldhook::wren
