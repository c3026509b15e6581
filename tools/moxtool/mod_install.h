// Installing and removing mod folders without ever losing one: archives are extracted into a
// temporary folder inside mods/ and moved into place whole; a folder that goes is moved aside
// first. Temporary folders are named ".moxtool-<kind>-XXXXXX" and never hold a mod.txt at
// their top, so nothing takes them for a mod, and clean_leftovers tidies what an interrupted
// run left.
#pragma once

#include <string>
#include <vector>

namespace moxtool::mods {

// What install_archive did.
struct Installed {
  std::string id;
  bool replaced = false;
  std::vector<std::string> notes;  // cleaning up after earlier runs, a leftover it could not remove
};

// Removes the temporary folders earlier runs left in `mods_dir`; a mod that an interrupted
// replacement had moved aside, with nothing in its place, is put back. One line per action.
std::vector<std::string> clean_leftovers(const std::string& mods_dir);

// The mod id an archive file name gives: the name without its folders and a ".zip" ending.
std::string id_from_archive_name(const std::string& archive);

// Why `id` cannot be a mod's id, or "" when it can.
std::string id_refusal(const std::string& id);

// Installs the one mod of the ZIP archive `archive` into `mods_dir` (created if missing),
// replacing a folder of the same id only with `replace`. What macOS adds to an archive (a
// __MACOSX/ top folder, .DS_Store files) is neither extracted nor counted. Throws Failure,
// with everything as it was, when the archive is not exactly one mod, cannot be extracted
// whole, or cannot be moved in.
Installed install_archive(const std::string& mods_dir, const std::string& archive, bool replace);

// Removes mods_dir/id: moved aside first, then deleted. Throws Failure when it cannot be moved;
// the notes say what could not be deleted afterwards.
std::vector<std::string> remove_folder(const std::string& mods_dir, const std::string& id);

}  // namespace moxtool::mods
