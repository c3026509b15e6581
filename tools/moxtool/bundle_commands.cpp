// moxtool bundle: a game folder's bundle database through the loader's own reader: its
// entries, look-ups by name and extension, and the assets' bytes written out as files.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "dbutil/DB.h"
#include "tool.h"
#include "util/files.h"
#include "util/idstring_text.h"

namespace moxtool {

namespace {

namespace fs = std::filesystem;
using mox::db::DieselDB;
using mox::db::DslFile;

// Ties the reader to the prefix it was opened with. The DslFile pointers used by the actions come
// from db, so the Database must outlive them; run_bundle holds it until the action returns.
struct Database {
  std::string root;  // the game folder and "/", which the reader puts before every path
  std::unique_ptr<DieselDB> db;

  // With root "game/", "game/assets/a" becomes "assets/a"; a path that does not start with root is
  // returned whole.
  std::string relative(const std::string& path) const {
    return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
  }
};

Database open_database(const std::string& game) {
  Database database;
  // "game" becomes "game/" and "game/" stays. An empty name stays empty, because adding the slash
  // would point at the root of the file system.
  database.root = game.empty() || game.back() == '/' ? game : game + "/";
  try {
    database.db = std::make_unique<DieselDB>(database.root);
  } catch (const mox::db::DatabaseError& e) {
    // Turned into Failure so that callers meet one error type; run() prints its first line and
    // exits with 1.
    throw Failure(e.what());
  }
  return database;
}

struct AssetName {
  std::string text;  // as given
  uint64_t name = 0;
  uint64_t ext = 0;
};

// NAME.EXT, split at the last dot; each part as the Lua asset functions take it.
AssetName parse_asset(const std::string& text) {
  // "a.b.xml" gives the name "a.b" and the extension "xml". Text without a dot, ".xml" and "a."
  // are refused, since one part would be missing.
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
    throw UsageError("'" + text + "' is not NAME.EXT");
  return AssetName{text, lua_idstring(text.substr(0, dot)), lua_idstring(text.substr(dot + 1))};
}

// Writes five columns in every case, so a script can split the line at spaces: key, language,
// bundle, offset and length, with "-" in place of what is absent.
std::string entry_line(const Database& database, const DslFile& file) {
  std::string line = vldhook::hex_idfile(file.Key()) + " ";
  line += file.langId ? vldhook::hex_idstring(file.langId) : "-";
  // Must come before the next line, which follows file.bundle.
  if (!file.Found()) return line + " - - -";
  line += " " + database.relative(file.bundle->path) + " " + std::to_string(file.offset) + " ";
  return line + (file.HasLength() ? std::to_string(file.length) : "end");
}

// Hashes and numbers need no escaping; only the bundle path goes through json_string. The hashes
// are strings because JSON readers that keep numbers as doubles would lose digits of a 64-bit
// value.
std::string entry_json(const Database& database, const DslFile& file) {
  std::string text = "{\"file_id\":" + std::to_string(file.fileId) + ",\"name\":\"" +
                     vldhook::hex_idstring(file.name) + "\",\"ext\":\"" +
                     vldhook::hex_idstring(file.ext) + "\",\"language\":";
  text += file.langId ? "\"" + vldhook::hex_idstring(file.langId) + "\"" : "null";
  text += ",\"language_number\":" + std::to_string(file.language) + ",\"bundle\":";
  text += file.Found() ? json_string(database.relative(file.bundle->path)) : "null";
  text += ",\"offset\":" + (file.Found() ? std::to_string(file.offset) : "null");
  // An entry that runs to the end of its bundle has a null length here, where entry_line prints
  // "end".
  text += ",\"length\":" + (file.Found() && file.HasLength() ? std::to_string(file.length) : "null");
  return text + "}";
}

// The entry's bytes as mox.asset_db.read_file reads them; Failure with the same reasons.
std::vector<uint8_t> read_entry(const DslFile& file, const std::string& what) {
  if (!file.Found()) throw Failure(what + ": no bundle header names it");
  // A read that hits the end of the file fails the stream without setting errno. Clearing it first
  // keeps the reason below from being left over from an earlier call.
  errno = 0;
  try {
    std::ifstream in;
    // Set before open, so that a bundle that cannot be opened throws and lands in the same handler
    // as a failed read.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(file.bundle->path, std::ios::binary);
    return file.ReadContents(in);
  } catch (const std::ios_base::failure&) {
    throw Failure(what + ": cannot read its bundle: " +
                  (errno != 0 ? std::strerror(errno) : "unexpected end of file"));
  }
}

// A name that stays inside the output folder: relative, and no "." or ".." component.
void check_safe_name(const std::string& name) {
  const fs::path path(name);
  bool safe = !name.empty() && !path.is_absolute();
  // Whole components are compared, so "a/../b" is refused while "a..b/c" passes.
  for (const fs::path& part : path)
    if (part == ".." || part == ".") safe = false;
  if (!safe) throw Failure("'" + name + "' is not a file name inside the output folder");
}

// Writes the asset as `name` below `folder`, walking the folders of `name` from `folder` on
// without following a link: one left inside the output folder would send the file elsewhere or
// overwrite what it points to. An existing file is replaced only once the new one is complete.
std::string write_asset(const std::string& folder, const std::string& name,
                        const std::vector<uint8_t>& bytes) {
  namespace util = vldhook::Util;
  const std::string path = (fs::path(folder) / name).string();
  const size_t slash = name.rfind('/');
  const std::vector<std::string> folders =
      util::SplitString(slash == std::string::npos ? std::string() : name.substr(0, slash), '/');
  const util::ConfinedDirectory directory = util::OpenConfinedDirectory(folder, folders);
  const auto refuse_link = [&](const std::string& link) {
    return Failure(path + ": " + (fs::path(folder) / link).string() +
                   " is a symbolic link inside the output folder; not followed, nothing written");
  };
  if (!directory.link.empty()) throw refuse_link(directory.link);
  if (!directory.fd.valid()) throw Failure(path + ": " + std::strerror(directory.error));
  const std::string leaf = name.substr(slash + 1);
  const util::ReplaceOutcome outcome =
      util::ReplaceFileAt(directory.fd.get(), leaf, ".moxtool-", [&](int fd) {
        return util::WriteAll(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
      });
  if (outcome.is_link) throw refuse_link(name);
  if (outcome.no_temporary)
    throw Failure("cannot create a temporary file beside " + path + ": " +
                  std::strerror(outcome.error));
  if (outcome.error != 0) throw Failure(path + ": " + std::strerror(outcome.error));
  return path;
}

int list(const Database& database, bool json) {
  std::string text;
  // File ids start at 1, so the last valid id equals FileCount().
  for (uint32_t id = 1; id <= database.db->FileCount(); ++id) {
    const DslFile* file = database.db->ById(id);
    if (json)
      text += (text.empty() ? "[" : ",") + entry_json(database, *file);
    else
      out() << entry_line(database, *file) << "\n";
  }
  if (json) out() << (text.empty() ? "[" : text) << "]\n";
  return 0;
}

int find(const Database& database, const Args& args) {
  // Word 0 is the action and word 1 GAMEDIR, so names start at index 2 and at least three words
  // are needed.
  args.expect_positional(3, SIZE_MAX, "NAME.EXT");
  // Kept apart from the hash because a langId of 0 already means an entry without a language and
  // cannot also stand for every language.
  const bool any_language = !args.flag("language");
  const uint64_t language = any_language ? 0 : lua_idstring(args.value("language"));
  bool missing = false;
  std::string text;
  for (size_t i = 2; i < args.positional().size(); ++i) {
    const AssetName asset = parse_asset(args.positional()[i]);
    bool found = false;
    // Find gives the first entry for the pair, and next leads to the others, ending at null; an
    // unknown name gives null at once and the loop is skipped.
    for (const DslFile* file = database.db->Find(asset.name, asset.ext); file; file = file->next) {
      if (!any_language && file->langId != language) continue;
      found = true;
      if (args.flag("json"))
        text += (text.empty() ? "[" : ",") + entry_json(database, *file);
      else
        out() << entry_line(database, *file) << "\n";
    }
    if (!found) {
      // The search goes on with the next name, and the missing one only shows in the exit status.
      // The message goes to stderr, so the JSON on standard output stays whole.
      missing = true;
      std::cerr << "moxtool: bundle: " << asset.text << ": not found in the database\n";
    }
  }
  if (args.flag("json")) out() << (text.empty() ? "[" : text) << "]\n";
  return missing ? 1 : 0;
}

// Without --language the two branches differ: named assets take the variant that has no language,
// while extraction without names takes every entry.
int extract(const Database& database, const Args& args) {
  if (!args.flag("out")) throw UsageError("extract needs --out DIR");
  const std::string folder = args.value("out");
  const bool json = args.flag("json");
  const bool by_language = args.flag("language");
  const uint64_t language = by_language ? lua_idstring(args.value("language")) : 0;
  std::string listing;
  bool failed = false;
  // Called only with the path write_asset returned, so a file that could not be written is never
  // listed.
  auto report = [&](const DslFile& file, const std::string& path, size_t size) {
    if (!json) {
      out() << path << "\n";
      return;
    }
    listing += (listing.empty() ? "[" : ",") + std::string("{\"name\":\"") +
               vldhook::hex_idstring(file.name) + "\",\"ext\":\"" + vldhook::hex_idstring(file.ext) +
               "\",\"language\":" +
               (file.langId ? "\"" + vldhook::hex_idstring(file.langId) + "\"" : "null") +
               ",\"path\":" + json_string(path) + ",\"bytes\":" + std::to_string(size) + "}";
  };
  // Keeps one bad asset from ending the run: a Failure is printed and remembered for the exit
  // status, and the loop goes on.
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (const Failure& e) {
      failed = true;
      std::cerr << "moxtool: bundle: " << e.what() << "\n";
    }
  };
  const std::vector<std::string>& names = args.positional();
  if (names.size() > 2) {
    // Named assets: the variant of the requested language only, as read_file picks it.
    Progress progress("extracting", names.size() - 2);
    for (size_t i = 2; i < names.size(); ++i) {
      attempt([&] {
        const AssetName asset = parse_asset(names[i]);
        check_safe_name(asset.text);
        // With no --language, language is 0 here, so the chain is followed to the entry without a
        // language.
        const DslFile* file = database.db->Find(asset.name, asset.ext);
        while (file && file->langId != language) file = file->next;
        if (!file) throw Failure(asset.text + ": not found in the database");
        const std::vector<uint8_t> bytes = read_entry(*file, asset.text);
        report(*file, write_asset(folder, asset.text, bytes), bytes.size());
      });
      // Outside attempt, so an asset that failed still moves the bar and the count reaches its
      // total.
      progress.step();
    }
  } else {
    // Every entry, named by its idstrings; language variants in a folder per language.
    Progress progress("extracting", database.db->FileCount());
    for (uint32_t id = 1; id <= database.db->FileCount(); ++id) {
      const DslFile& file = *database.db->ById(id);
      if (!by_language || file.langId == language) {
        attempt([&] {
          // Entries that differ only in language share a name and extension; the language folder
          // keeps one from overwriting the other.
          const std::string name = (file.langId ? vldhook::hex_idstring(file.langId) + "/" : "") +
                                   vldhook::hex_idfile(file.Key());
          const std::vector<uint8_t> bytes = read_entry(file, vldhook::hex_idfile(file.Key()));
          report(file, write_asset(folder, name, bytes), bytes.size());
        });
      }
      // Entries skipped for their language count as well, since the total is the whole database.
      progress.step();
    }
  }
  // In JSON mode nothing is printed until all files are done, so the output is one complete array
  // even when some assets failed.
  if (json) out() << (listing.empty() ? "[" : listing) << "]\n";
  return failed ? 1 : 0;
}

// Checks the action before GAMEDIR and opens the database last, so a mistyped action is reported
// without touching any folder.
int run_bundle(const std::vector<std::string>& words) {
  const Args args(words, {{"json"}, {"language", true}, {"out", true}});
  args.expect_positional(1, SIZE_MAX, "list, find or extract");
  const std::string& action = args.positional()[0];
  if (action != "list" && action != "find" && action != "extract")
    throw UsageError("unknown action '" + action + "'");
  if (args.positional().size() < 2) throw UsageError("missing GAMEDIR");
  const Database database = open_database(args.positional()[1]);
  if (action == "list") {
    // list takes no names, so a third word is refused instead of being ignored.
    args.expect_positional(2, 2, "GAMEDIR");
    return list(database, args.flag("json"));
  }
  if (action == "find") return find(database, args);
  return extract(database, args);
}

}  // namespace

// The fields are the word typed on the command line, the summary for the command list, the help
// text and the function that run() calls with the remaining words.
const Command kBundleCommand = {
    "bundle", "entries of a game folder's bundle database; look-ups; extraction",
    "usage: moxtool bundle list [--json] GAMEDIR\n"
    "       moxtool bundle find [--language L] [--json] GAMEDIR NAME.EXT...\n"
    "       moxtool bundle extract [--language L] [--json] GAMEDIR [NAME.EXT...] --out DIR\n"
    "\n"
    "Reads GAMEDIR/assets/bundle_db.blb and the bundle headers with the loader's own reader.\n"
    "\n"
    "list      one line per database entry, in file-id order:\n"
    "            NAME.EXT LANGUAGE BUNDLE OFFSET LENGTH\n"
    "          NAME and EXT as 16 hex digits each, LANGUAGE the idstring of the language or\n"
    "          '-' for none, BUNDLE the data file relative to GAMEDIR, LENGTH 'end' when the\n"
    "          asset runs to the end of its bundle; '- - -' for an entry no bundle header names\n"
    "find      the entries of each NAME.EXT (every language, or only L), as list prints them\n"
    "extract   writes each asset's bytes, as mox.asset_db.read_file reads them, to DIR and\n"
    "          prints each file written. With names: DIR/NAME.EXT, the variant without a\n"
    "          language (or of L). Without names: every entry (or every entry of L) as\n"
    "          DIR/NAME.EXT in hex, language variants in DIR/LANGUAGE/\n"
    "\n"
    "NAME, EXT and L are texts (hashed) or, as in mox.asset_db, \"#\" and 16 hex digits.\n"
    "NAME.EXT is split at its last dot.\n"
    "\n"
    "  --json       list and find: an array of {file_id, name, ext, language,\n"
    "               language_number, bundle, offset, length}; extract: of {name, ext,\n"
    "               language, path, bytes}\n"
    "  --language   the language variant\n"
    "  --out        the folder to extract into (created as needed)\n"
    "\n"
    "Exit status 1 when a name is not found or an asset cannot be read; the rest are done.\n",
    run_bundle};

}  // namespace moxtool
