// Writes game-shaped asset folders: the bundle database, package headers, all_h.bundle and the
// data bundles, from a small manifest, or single host files from raw records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace moxtest::assets {

// Records as the host stores them (the raw level, for files that break the format's rules).
struct Language {
  uint64_t name;  // idstring of the language name
  uint32_t number;
};
struct MiniFile {
  uint64_t ext;
  uint64_t name;
  uint32_t language;  // 0: none
  uint32_t file_id;   // 1-based
  uint32_t zero_1 = 0;
  uint32_t zero_2 = 0;
};
struct FilePos {
  uint32_t file_id;
  uint32_t offset;
};
struct Item {
  uint32_t file_id;
  uint32_t offset;
  uint32_t length;
};
struct BundleInfo {
  uint64_t number;
  std::vector<Item> items;
  uint64_t zero = 0;
  uint64_t one = 1;
};

// The files' bytes. Bytes the reader must skip hold junk, and every element list is placed
// away from its header, so a reader that gets a base or an offset wrong reads garbage.
std::string database_bytes(const std::vector<Language>& languages,
                           const std::vector<MiniFile>& files);
std::string package_header_bytes(const std::vector<FilePos>& files);
std::string all_header_bytes(const std::vector<BundleInfo>& bundles);

// One copy of an asset's bytes in one bundle: "all_<n>" (listed in all_h.bundle) or a package
// of 16 characters (its own <package>_h.bundle).
struct Copy {
  std::string bundle;
  std::string content;
};

struct Asset {
  std::string name;  // texts, hashed as the engine does
  std::string ext;
  uint32_t language = 0;     // language number; 0: none
  std::vector<Copy> copies;  // empty: no header names the file
};

struct Manifest {
  std::vector<std::pair<std::string, uint32_t>> languages;  // language name, number
  std::vector<Asset> assets;  // file ids 1.. in this order, records in this order
};

// Writes `game_folder`/assets/: bundle_db.blb, every header and data bundle the copies name,
// and all_h.bundle (always, possibly empty). Within a package the copies follow each other in
// manifest order, so each length is the distance to the next and the last runs to the end.
void write_assets(const std::string& game_folder, const Manifest& manifest);

// Idstring of a text, for tests that compare with the reader.
uint64_t idstring(const std::string& text);
// The idstring of a text as the loader writes it: 16 lowercase hexadecimal digits.
std::string idstring_hex(const std::string& text);

}  // namespace moxtest::assets
