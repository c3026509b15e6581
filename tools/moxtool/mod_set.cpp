// Which mods of a game folder load and in what order: dependencies and their versions first,
// circles and conflicts, then each mod after what it depends on and loads after.
#include "mod_set.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "tool.h"
#include "util/files.h"

namespace moxtool::mods {

namespace {

// disabled.txt lists ids, one a line: anything much larger is not such a list.
constexpr size_t kDisabledLimit = 1024 * 1024;

bool blocked(const Mod& mod) {
  return !mod.enabled || !mod.unreadable.empty() || !mod.manifest.errors.empty() ||
         !mod.conflicting.empty();
}

// The way a version misses its constraints, or kMet.
Need version_need(const std::string& version, const std::vector<Constraint>& constraints) {
  for (const Constraint& constraint : constraints) {
    if (satisfies(version, constraint)) continue;
    if (version.empty()) return Need::kNoVersion;
    if (constraint.op[0] == '>') return Need::kTooOld;
    if (constraint.op[0] == '<') return Need::kTooNew;
    return compare_versions(version, constraint.version) < 0 ? Need::kTooOld : Need::kTooNew;
  }
  return Need::kMet;
}

// Depth-first over depends entries, each mod resolved once; a mod met again while its own
// dependencies are being resolved closes a circle.
class Resolver {
 public:
  explicit Resolver(ModSet& set) : set_(set), state_(set.mods.size(), kUnvisited) {
    for (size_t i = 0; i < set.mods.size(); ++i) index_[set.mods[i].manifest.id] = i;
  }

  void run() {
    find_conflicts();
    for (size_t i = 0; i < set_.mods.size(); ++i) resolve(i);
    order();
  }

 private:
  enum State { kUnvisited, kVisiting, kDone };

  void find_conflicts() {
    for (Mod& mod : set_.mods) {
      if (!mod.enabled) continue;
      for (const Requirement& entry : mod.manifest.conflicts) {
        auto other = index_.find(entry.id);
        if (other == index_.end() || entry.id == mod.manifest.id) continue;
        const Mod& them = set_.mods[other->second];
        if (them.enabled && version_need(them.manifest.version, entry.constraints) == Need::kMet)
          mod.conflicting.push_back(entry.id);
      }
    }
  }

  bool resolve(size_t i) {
    if (state_[i] == kDone) return set_.mods[i].loads;
    state_[i] = kVisiting;
    stack_.push_back(i);
    bool loads = !blocked(set_.mods[i]);
    std::vector<Dependency> dependencies;
    for (const Requirement& requirement : set_.mods[i].manifest.depends) {
      Dependency dependency{requirement, Need::kMet, ""};
      dependency.need = need_of(i, requirement, dependency.found);
      loads = loads && dependency.need == Need::kMet;
      dependencies.push_back(dependency);
    }
    stack_.pop_back();
    Mod& mod = set_.mods[i];
    mod.dependencies = dependencies;
    mod.loads = loads && !in_circle_.count(i);
    state_[i] = kDone;
    return mod.loads;
  }

  Need need_of(size_t i, const Requirement& requirement, std::string& found) {
    auto other = index_.find(requirement.id);
    if (other == index_.end()) return Need::kMissing;
    const size_t j = other->second;
    const Mod& them = set_.mods[j];
    found = them.manifest.version;
    if (!them.enabled) return Need::kDisabled;
    const Need version = version_need(found, requirement.constraints);
    if (version != Need::kMet) return version;
    if (state_[j] == kVisiting) {
      close_circle(j);
      return Need::kCircle;
    }
    if (resolve(j)) return Need::kMet;
    return in_circle_.count(i) && in_circle_.count(j) ? Need::kCircle : Need::kNotLoaded;
  }

  // The mods on the stack from `j` on depend on each other in a circle back to `j`.
  void close_circle(size_t j) {
    std::vector<std::string> circle;
    for (auto at = std::find(stack_.begin(), stack_.end(), j); at != stack_.end(); ++at) {
      circle.push_back(set_.mods[*at].manifest.id);
      in_circle_.insert(*at);
    }
    circle.push_back(set_.mods[j].manifest.id);
    set_.circles.push_back(circle);
  }

  // The framework's order: depth-first in id order, each loading mod after what it depends on
  // and the loading mods its after entries name. An after entry that would close a circle (with
  // the dependencies and the after entries accepted before it, taken in id order) is dropped,
  // as the framework drops it with a warning; the mods of such entries are named.
  void order() {
    std::map<std::string, std::vector<std::string>> edges;
    for (const Mod& mod : set_.mods) {
      if (!mod.loads) continue;
      auto& before = edges[mod.manifest.id];
      for (const Requirement& entry : mod.manifest.depends) before.push_back(entry.id);
    }
    std::set<std::string> dropped;
    for (const Mod& mod : set_.mods) {
      const std::string& id = mod.manifest.id;
      if (!mod.loads) continue;
      for (const Requirement& entry : mod.manifest.after) {
        if (!edges.count(entry.id)) continue;
        if (entry.id == id || reaches(edges, entry.id, id)) {
          dropped.insert(id);
          dropped.insert(entry.id);
        } else {
          edges[id].push_back(entry.id);
        }
      }
    }
    std::set<std::string> entered;
    for (const Mod& mod : set_.mods)
      if (mod.loads && entered.insert(mod.manifest.id).second) place(mod.manifest.id, edges, entered);
    set_.after_circle.assign(dropped.begin(), dropped.end());
  }

  // Appends `root` to the order after everything it waits for, walking with a stack of its own.
  void place(const std::string& root, const std::map<std::string, std::vector<std::string>>& edges,
             std::set<std::string>& entered) {
    std::vector<std::pair<std::string, size_t>> path = {{root, 0}};
    while (!path.empty()) {
      auto& [id, at] = path.back();
      const std::vector<std::string>& before = edges.at(id);
      if (at < before.size()) {
        const std::string& other = before[at++];
        if (entered.insert(other).second) path.push_back({other, 0});
        continue;
      }
      set_.order.push_back(id);
      set_.mods[index_[id]].order = static_cast<int>(set_.order.size());
      path.pop_back();
    }
  }

  // Whether `from` waits, through `edges`, on `to`.
  static bool reaches(const std::map<std::string, std::vector<std::string>>& edges,
                      const std::string& from, const std::string& to) {
    std::vector<std::string> next = {from};
    std::set<std::string> seen = {from};
    while (!next.empty()) {
      const std::string at = next.back();
      next.pop_back();
      if (at == to) return true;
      for (const std::string& other : edges.at(at))
        if (seen.insert(other).second) next.push_back(other);
    }
    return false;
  }

  ModSet& set_;
  std::map<std::string, size_t> index_;
  std::vector<State> state_;
  std::vector<size_t> stack_;
  std::set<size_t> in_circle_;
};

}  // namespace

const Mod* ModSet::find(const std::string& id) const {
  for (const Mod& mod : mods)
    if (mod.manifest.id == id) return &mod;
  return nullptr;
}

bool is_reserved_folder(const std::string& name) {
  return name == "base" || name == "logs" || name == "settings";
}

std::set<std::string> read_disabled(const std::string& mods_dir) {
  std::string text;
  const int error =
      vldhook::Util::ReadRegularFile(mods_dir + "/disabled.txt", text, kDisabledLimit);
  if (error == ENOENT) return {};
  if (error != 0)
    throw Failure("mods/disabled.txt: " + (error == EFBIG ? std::string("larger than 1 MiB")
                                                          : vldhook::Util::OpenFailureText(error)));
  std::set<std::string> ids;
  for (std::string line : vldhook::Util::SplitString(text, '\n')) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    ids.insert(line);
  }
  return ids;
}

ModSet scan_mods(const std::string& mods_dir) {
  ModSet set;
  const std::set<std::string> disabled = read_disabled(mods_dir);
  for (const std::string& name : vldhook::Util::GetDirectoryContents(mods_dir, true)) {
    if (name == "." || name == ".." || is_reserved_folder(name)) continue;
    Mod mod;
    const ManifestRead read =
        read_manifest(mods_dir + "/" + name, name, mod.manifest, mod.unreadable);
    if (read == ManifestRead::kAbsent) continue;
    if (read == ManifestRead::kUnreadable) mod.manifest = parse_manifest(name, "");
    mod.enabled = !disabled.count(name);
    set.mods.push_back(mod);
  }
  std::sort(set.mods.begin(), set.mods.end(),
            [](const Mod& a, const Mod& b) { return a.manifest.id < b.manifest.id; });
  for (const std::string& id : disabled)
    if (!set.find(id)) set.disabled_unknown.push_back(id);
  Resolver(set).run();
  return set;
}

}  // namespace moxtool::mods
