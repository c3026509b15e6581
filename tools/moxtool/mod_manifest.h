// A mod's mod.txt as the example framework reads it: "key: value" lines giving the name, the
// version and the mods it depends on, loads after and conflicts with, and versions compared
// part by part. The one place the tool reads these files, so that it agrees with itself.
#pragma once

#include <string>
#include <vector>

namespace moxtool::mods {

// mod.txt is small; a bigger one is a mistake and is not read (the framework's limit).
constexpr size_t kManifestLimit = 64 * 1024;

// "op version" after an id in a depends or conflicts entry: ">=", ">", "<=", "<" or "=".
struct Constraint {
  std::string op;
  std::string version;
};

// One entry of a comma-separated list: an id and the constraints on its version.
struct Requirement {
  std::string id;
  std::vector<Constraint> constraints;
  std::string text;  // the entry as written, trimmed, for messages
};

// What mod.txt says. `errors` are entries that cannot be read: the mod does not load.
// `warnings` are lines that are ignored. Both begin with "mods/<id>/mod.txt:<line>: ".
struct Manifest {
  std::string id;  // the folder's name, whatever the file says
  std::string name;
  std::string version;  // empty when not given
  std::vector<Requirement> depends;
  std::vector<Requirement> after;
  std::vector<Requirement> conflicts;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// How reading mods/<id>/mod.txt ended.
enum class ManifestRead {
  kRead,        // read and parsed
  kAbsent,      // there is none: the folder is not a mod
  kUnreadable,  // there is one but it cannot be read (not a regular file, too large, ...)
};

// The manifest text of the mod `id`, parsed. Never throws for a malformed text.
Manifest parse_manifest(const std::string& id, const std::string& text);

// Reads and parses `folder`/mod.txt as the manifest of the mod `id` (messages name it
// mods/<id>/mod.txt wherever the folder lies); `reason` says why for kUnreadable.
ManifestRead read_manifest(const std::string& folder, const std::string& id, Manifest& manifest,
                           std::string& reason);

// <0, 0 or >0 as version `a` is older than, the same as or newer than `b`: dot-separated parts
// compared numerically where both are digits, else as bytes; a missing part counts as "0".
int compare_versions(const std::string& a, const std::string& b);

// Whether `version` meets `constraint`. An empty version (none given) meets none.
bool satisfies(const std::string& version, const Constraint& constraint);

// The constraints as written back, "op version" joined by spaces ("" for none).
std::string constraints_text(const std::vector<Constraint>& constraints);

}  // namespace moxtool::mods
