// moxtool hash and moxtool idstring: the digests of file.FileHash and file.DirectoryHash, and
// the idstrings of texts with the raw notations of the Lua and the Wren side.
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "tool.h"
#include "util/files.h"
#include "util/idstring_text.h"
#include "util/util.h"

namespace moxtool {

namespace {

// Computes digests of files and folders, and idstrings of texts, for any number of operands.
// Hashing treats each path on its own: a failure goes to standard error, the loop goes on and the
// exit status becomes 1. The idstring command instead converts every text before it prints, so a
// malformed raw text, thrown as a Failure, leaves no partial output. Its texts pass through
// idstring_of, which chooses between plain hashing, the "@" parser and lua_idstring. Both commands
// print one line per operand, or one JSON array in operand order.
int run_hash(const std::vector<std::string>& words) {
  const Args args(words, {{"json"}});
  args.expect_positional(1, SIZE_MAX, "FILE or DIR");
  const bool json = args.flag("json");
  bool failed = false;
  // Used in JSON mode only, where the array is printed after the loop. Plain lines are written as
  // soon as each digest is known.
  std::string listing;
  Progress progress("hashing", args.positional().size());
  for (const std::string& path : args.positional()) {
    const int type = vldhook::Util::GetFileType(path);
    std::string digest, error;
    // The try covers a single path, so one unreadable file does not stop the rest. An empty error
    // string afterwards means that the digest is valid.
    try {
      if (type == vldhook::Util::FT_FILE)
        digest = vldhook::Util::GetFileHash(path);
      else if (type == vldhook::Util::FT_DIRECTORY)
        digest = vldhook::Util::GetDirectoryHash(path);
      else
        error = "no such file or folder";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    // Counted for failed paths too, so that the progress reaches the total given to its
    // constructor.
    progress.step();
    const char* kind = type == vldhook::Util::FT_DIRECTORY ? "directory" : "file";
    if (!error.empty()) {
      failed = true;
      std::cerr << "moxtool: hash: " << path << ": " << error << "\n";
    }
    if (json) {
      // The first element opens the array and later ones add a comma. At least one operand is
      // required above, so the bracket closed after the loop has always been opened.
      listing += listing.empty() ? "[" : ",";
      listing += "{\"path\":" + json_string(path) + ",\"type\":\"" + kind + "\",";
      listing += error.empty() ? "\"digest\":\"" + digest + "\"}" : "\"error\":" + json_string(error) + "}";
    } else if (error.empty()) {
      out() << digest << "  " << path << "\n";
    }
  }
  if (json) out() << listing << "]\n";
  return failed ? 1 : 0;
}

// The idstring of `text`: hashed, or with `raw` read in the notation its first character
// names ("#" as the Lua side reads it, "@" as the Wren asset hooks do).
vldhook::idstring idstring_of(const std::string& text, bool raw) {
  // Only a raw text starting with "@" goes on to the Wren parser. Other raw texts, the empty one
  // included, go to lua_idstring, which hashes what is not in its notation. Testing for empty
  // first keeps the look at the first character meaningful.
  if (!raw || text.empty() || text[0] != '@') return raw ? lua_idstring(text) : vldhook::idstring_hash(text.data(), text.size());
  uint64_t value = 0;
  size_t stop = 0;
  switch (vldhook::parse_wren_raw_idstring(text.c_str(), text.size(), value, stop)) {
    case vldhook::RawNotation::kRaw: return value;
    case vldhook::RawNotation::kMalformed:
      throw Failure("Invalid hash value '" + text + "': Not a valid ID literal");
    // Not an error: the text merely starts with "@" without being in the notation, so it is hashed
    // whole, including that character.
    case vldhook::RawNotation::kNotRaw: break;
  }
  return vldhook::idstring_hash(text.data(), text.size());
}

int run_idstring(const std::vector<std::string>& words) {
  const Args args(words, {{"raw"}, {"json"}});
  args.expect_positional(1, SIZE_MAX, "TEXT");
  std::vector<std::string> results;
  for (const std::string& text : args.positional())
    results.push_back(vldhook::hex_idstring(idstring_of(text, args.flag("raw"))));
  if (!args.flag("json")) {
    for (const std::string& hex : results) out() << hex << "\n";
    return 0;
  }
  std::string listing;
  // results has one element per operand in the same order, so one index pairs text and hash. The
  // explicit std::string is needed because two character pointers cannot be added.
  for (size_t i = 0; i < results.size(); ++i)
    listing += (i ? "," : "[") + std::string("{\"text\":") + json_string(args.positional()[i]) +
               ",\"idstring\":\"" + results[i] + "\"}";
  out() << listing << "]\n";
  return 0;
}

}  // namespace

// Reads the "#" notation or hashes the text when it is not in it. On malformed input, stop is the
// offset where the parser gave up, and the message quotes the rest of the text from there.
uint64_t lua_idstring(const std::string& text) {
  uint64_t value = 0;
  size_t stop = 0;
  switch (vldhook::parse_lua_raw_idstring(text.c_str(), text.size(), value, stop)) {
    case vldhook::RawNotation::kRaw: return value;
    case vldhook::RawNotation::kMalformed:
      throw Failure("Failed to parse raw idstring '" + text + "': parsing stopped at '" +
                    text.substr(stop) + "'");
    case vldhook::RawNotation::kNotRaw: break;
  }
  return vldhook::idstring_hash(text.data(), text.size());
}

const Command kHashCommand = {
    "hash", "SHA-256 digests of files and folders, as file.FileHash/DirectoryHash give them",
    "usage: moxtool hash [--json] FILE|DIR...\n"
    "\n"
    "Prints the digest of each file and folder as the loader's file.FileHash and\n"
    "file.DirectoryHash compute it, one line each: the 64 hex digits, two spaces, the path.\n"
    "A file's digest is the SHA-256 of the hex SHA-256 of its bytes; a folder's is the SHA-256\n"
    "of the hex digests of every file below it (.git and .hg directly inside left out), in\n"
    "case-insensitive order of their paths (paths equal but for case: capitals first).\n"
    "\n"
    "  --json   one array of {path, type, digest} (or {path, type, error})\n"
    "\n"
    "Exit status 1 when any path could not be hashed; the others are still printed.\n",
    run_hash};

// Without --raw, "#" and "@" have no special meaning and such texts are hashed like any other.
const Command kIdstringCommand = {
    "idstring", "idstrings of texts, as the engine and the loader hash asset names",
    "usage: moxtool idstring [--raw] [--json] TEXT...\n"
    "\n"
    "Prints the 64-bit idstring of each text as 16 lowercase hex digits, one line each, in\n"
    "the order given.\n"
    "\n"
    "  --raw    read the raw notations as the loader does: \"#\" and 16 hex digits is the\n"
    "           idstring itself as Lua functions take it (a \"!\" after the digits reverses\n"
    "           the byte order); \"@\" and 16 hex digits as Wren asset hooks take it. Any\n"
    "           other text, \"#\" or \"@\" texts of another length included, is hashed.\n"
    "  --json   one array of {text, idstring}\n"
    "\n"
    "A malformed raw text (\"#\" or \"@\" and 16 characters that are not all hex digits) is an\n"
    "error, with the loader's message; nothing is printed then.\n",
    run_idstring};

}  // namespace moxtool
