// Archive to mod folder in steps that can each fail without harm: extract into a fresh
// temporary folder, check it holds one mod, move the old folder aside, move the new one in,
// delete the old one. A failure at any step undoes the steps before it.
#include "mod_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mod_manifest.h"
#include "mod_set.h"
#include "tool.h"
#include "util/compression.h"
#include "util/files.h"

namespace moxtool::mods {

namespace {

namespace util = vldhook::Util;

const char kPrefix[] = ".moxtool-";
const char kNewKind[] = "new";    // an archive being extracted
const char kOldKind[] = "old";    // a mod moved aside while its replacement moves in
const char kGoneKind[] = "gone";  // a mod being removed

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A temporary folder of `mods_dir`, removed with everything in it when it goes out of scope.
class TemporaryFolder {
 public:
  TemporaryFolder(const std::string& mods_dir, const char* kind) {
    std::string pattern = mods_dir + "/" + kPrefix + kind + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw Failure("cannot make a temporary folder in " + mods_dir + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TemporaryFolder() {
    if (!path_.empty()) util::RemoveDirectory(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // Removes it now; false when something of it stays (then left for clean_leftovers).
  bool remove() {
    const bool removed = util::RemoveDirectory(path_) || !exists(path_);
    path_.clear();
    return removed;
  }
  // Leaves it where it is: it holds what must not be lost.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> entries(const std::string& folder, bool directories) {
  std::vector<std::string> names;
  for (const std::string& name : util::GetDirectoryContents(folder, directories))
    if (name != "." && name != "..") names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// What macOS adds to the archives it makes: resource forks under a __MACOSX/ top folder, and
// a folder's view settings in .DS_Store files. No part of any mod, so never extracted.
bool macos_addition(const std::string& path) {
  if (path == "__MACOSX" || path.compare(0, 9, "__MACOSX/") == 0) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, ".DS_Store") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The extracted mod inside `unpacked`: the folder itself when mod.txt is at the archive's top,
// else its one top folder holding mod.txt. Sets `id`; Failure when it is not one mod.
std::string find_mod(const std::string& archive, const std::string& unpacked, std::string& id) {
  const std::vector<std::string> folders = entries(unpacked, true);
  const std::vector<std::string> files = entries(unpacked, false);
  const bool top = exists(unpacked + "/mod.txt");
  if (top) {
    id = id_from_archive_name(archive);
    return unpacked;
  }
  std::vector<std::string> mods;
  for (const std::string& folder : folders)
    if (exists(unpacked + "/" + folder + "/mod.txt")) mods.push_back(folder);
  if (mods.size() > 1)
    throw Failure(archive + ": holds " + std::to_string(mods.size()) + " mods (" + joined(mods) +
                  "), not one: install each from an archive of its own; nothing installed");
  if (mods.size() == 1 && folders.size() == 1 && files.empty()) {
    id = mods[0];
    return unpacked + "/" + id;
  }
  if (mods.size() == 1)
    throw Failure(archive + ": holds other files or folders beside its mod folder '" + mods[0] +
                  "'; a mod's archive holds mod.txt at its top or one folder holding mod.txt; "
                  "nothing installed");
  throw Failure(archive +
                ": holds no mod: there is no mod.txt at its top or in a single top "
                "folder; nothing installed");
}

void move(const std::string& from, const std::string& to, const std::string& what) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw Failure("cannot move " + what + ": " + std::strerror(errno));
}

// Moves the new mod in place of the old one at `target`, keeping the old until the new is
// there; on failure the old one is back where it was.
std::string replace_folder(const std::string& mods_dir, const std::string& root,
                           const std::string& target, const std::string& id) {
  TemporaryFolder aside(mods_dir, kOldKind);
  const std::string old = aside.path() + "/" + id;
  move(target, old, "the installed mods/" + id + " aside; nothing changed");
  if (::rename(root.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    if (::rename(old.c_str(), target.c_str()) != 0) {
      aside.keep();
      throw Failure("cannot move the new mods/" + id + " in (" + reason +
                    "), nor the old one back: it is in " + aside.path() +
                    ", which the next install puts back");
    }
    throw Failure("cannot move the new mods/" + id + " in: " + reason +
                  "; the installed one stays");
  }
  if (!aside.remove())
    return "could not delete all of the old mods/" + id + " in " + old +
           "; the next install removes it";
  return "";
}

}  // namespace

std::string id_from_archive_name(const std::string& archive) {
  std::string name = base_name(archive);
  if (name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".zip") == 0)
    name.resize(name.size() - 4);
  return name;
}

std::string id_refusal(const std::string& id) {
  if (id.empty()) return "an empty name cannot be a mod's id";
  if (is_reserved_folder(id))
    return "'" + id + "' is a folder of the framework (mods/" + id + "/), not a mod's id";
  if (id[0] == '.') return "'" + id + "' starts with '.', which names a hidden or temporary folder";
  if (id.find_first_of(" \t\r\n,<>=#/") != std::string::npos)
    return "'" + id +
           "' cannot be a mod's id: other mods could not name it in their depends "
           "entries (no blanks, ',', '<', '>', '=', '#' or '/')";
  return "";
}

std::vector<std::string> clean_leftovers(const std::string& mods_dir) {
  std::vector<std::string> notes;
  const std::string old_prefix = std::string(kPrefix) + kOldKind + "-";
  for (const std::string& name : entries(mods_dir, true)) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    const std::string path = mods_dir + "/" + name;
    bool holds_a_mod = false;
    if (name.compare(0, old_prefix.size(), old_prefix) == 0) {
      // Moved aside by a replacement that never got to move the new folder in.
      for (const std::string& id : entries(path, true)) {
        const std::string target = mods_dir + "/" + id;
        if (exists(target)) continue;
        if (::rename((path + "/" + id).c_str(), target.c_str()) == 0) {
          notes.push_back("put back mods/" + id + ", which an interrupted install had moved aside");
        } else {
          holds_a_mod = true;
          notes.push_back("mods/" + id + " is in mods/" + name +
                          ", left by an interrupted install, "
                          "and cannot be moved back (" +
                          std::strerror(errno) + "): move it back by hand");
        }
      }
    }
    if (holds_a_mod) continue;  // the only copy of that mod
    if (util::RemoveDirectory(path) || !exists(path))
      notes.push_back("removed mods/" + name + ", left by an interrupted run");
    else
      notes.push_back("could not remove all of mods/" + name + ", left by an interrupted run");
  }
  return notes;
}

Installed install_archive(const std::string& mods_dir, const std::string& archive, bool replace) {
  Installed installed;
  util::CreateDirectoryPath(mods_dir);
  if (!util::DirectoryExists(mods_dir)) throw Failure(mods_dir + ": cannot make this folder");
  installed.notes = clean_leftovers(mods_dir);
  TemporaryFolder unpacking(mods_dir, kNewKind);
  // One level down, so that the temporary folder never has a mod.txt at its own top.
  const std::string unpacked = unpacking.path() + "/archive";
  if (!util::CreateDirectorySingle(unpacked))
    throw Failure("cannot make a folder in " + unpacking.path() + ": " + std::strerror(errno));
  if (!util::ExtractZIPArchive(archive, unpacked, macos_addition))
    throw Failure(archive +
                  ": cannot be extracted whole (the warnings above say why); nothing "
                  "installed");
  const std::string root = find_mod(archive, unpacked, installed.id);
  const std::string refusal = id_refusal(installed.id);
  if (!refusal.empty())
    throw Failure(archive + ": " + refusal +
                  (root == unpacked ? " (the id of a mod with mod.txt at the archive's top is the "
                                      "archive's name: rename the archive)"
                                    : "") +
                  "; nothing installed");
  Manifest manifest;
  std::string reason;
  if (read_manifest(root, installed.id, manifest, reason) != ManifestRead::kRead)
    throw Failure(archive + ": " + reason + "; nothing installed");
  const std::string target = mods_dir + "/" + installed.id;
  if (exists(target) && !replace)
    throw Failure("mods/" + installed.id +
                  " is already there; --replace replaces it; nothing "
                  "installed");
  if (exists(target)) {
    const std::string note = replace_folder(mods_dir, root, target, installed.id);
    if (!note.empty()) installed.notes.push_back(note);
    installed.replaced = true;
  } else {
    move(root, target, "the new mod to mods/" + installed.id + "; nothing installed");
  }
  if (!unpacking.remove())
    installed.notes.push_back("could not delete all of " + unpacking.path() +
                              "; the next install removes it");
  return installed;
}

std::vector<std::string> remove_folder(const std::string& mods_dir, const std::string& id) {
  TemporaryFolder aside(mods_dir, kGoneKind);
  move(mods_dir + "/" + id, aside.path() + "/" + id, "mods/" + id + " aside; nothing removed");
  if (aside.remove()) return {};
  return {"could not delete all of mods/" + id + " (now in " + aside.path() +
          "); the next install removes it"};
}

}  // namespace moxtool::mods
