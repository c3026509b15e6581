// The fixture writer: little-endian records laid out as the host's serialised containers.
#include "asset_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "util/idstring_hash.h"
#include "util/idstring_text.h"

namespace fs = std::filesystem;

namespace moxtest::assets {

namespace {

// Not zero, so that skipped bytes cannot pass for an empty count or a null position: four of them
// read as a number give 0xa5a5a5a5.
constexpr char kJunk = '\xa5';
constexpr size_t kGap = 12;  // junk between a header and the elements it lists

void put32(std::string& out, uint32_t value) {
  // Shifting fixes the byte order whatever the machine's own: 0x01020304 is written as 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A 24-byte vector header: count, junk, position, junk.
void put_vector(std::string& out, size_t count, uint64_t position) {
  // The position is written as given; the caller chooses its base. The database counts from byte 0
  // of the file, the header files from byte 4.
  put32(out, static_cast<uint32_t>(count));
  out.append(4, kJunk);
  put64(out, position);
  out.append(8, kJunk);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  // Also catches a failed open, since writing to a stream that did not open leaves it in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A header file: 4 junk bytes, the vector header (positions relative to byte 4), the gap,
// then `elements` (which must not hold positions of their own).
std::string header_file(size_t count, const std::string& elements) {
  std::string out(4, kJunk);
  // 24 + 12 = 36 from byte 4 is file byte 40, which is where the elements start after 4 + 24 + 12
  // bytes.
  put_vector(out, count, 24 + kGap);
  out.append(kGap, kJunk);
  return out + elements;
}

bool is_all_bundle(const std::string& bundle) { return bundle.rfind("all_", 0) == 0; }

// Call only after is_all_bundle has accepted the name; stoull throws if no number follows the
// prefix. "all_3" gives 3.
uint64_t all_number(const std::string& bundle) { return std::stoull(bundle.substr(4)); }

}  // namespace

uint64_t idstring(const std::string& text) {
  return vldhook::idstring_hash(text.data(), text.size());
}

std::string idstring_hex(const std::string& text) { return vldhook::hex_idstring(idstring(text)); }

std::string database_bytes(const std::vector<Language>& languages,
                           const std::vector<MiniFile>& files) {
  // 72 is the fixed part: 8 junk, a 24-byte vector header, 16 junk and a second vector header.
  // With two languages the lists start at 84 and at 84 + 32 + 12 = 128. These sums must change
  // together with the appends below.
  const uint64_t languages_at = 72 + kGap;
  const uint64_t files_at = languages_at + 16 * languages.size() + kGap;
  std::string out(8, kJunk);
  put_vector(out, languages.size(), languages_at);
  out.append(16, kJunk);
  put_vector(out, files.size(), files_at);
  out.append(kGap, kJunk);
  for (const Language& language : languages) {
    put64(out, language.name);
    put32(out, language.number);
    out.append(4, kJunk);
  }
  out.append(kGap, kJunk);
  for (const MiniFile& file : files) {
    put64(out, file.ext);
    put64(out, file.name);
    put32(out, file.language);
    // The byte order differs from the member order of MiniFile: zero_1 sits between language and
    // file_id.
    put32(out, file.zero_1);
    put32(out, file.file_id);
    put32(out, file.zero_2);
  }
  return out;
}

std::string package_header_bytes(const std::vector<FilePos>& files) {
  std::string elements;
  for (const FilePos& file : files) {
    put32(elements, file.file_id);
    put32(elements, file.offset);
  }
  return header_file(files.size(), elements);
}

std::string all_header_bytes(const std::vector<BundleInfo>& bundles) {
  // The item lists follow the bundle records; their positions count from byte 4 as well.
  const uint64_t records_at = 24 + kGap;
  // A record takes 48 bytes: two 8-byte numbers, a 24-byte vector header and another 8-byte
  // number. Two bundles put the first item list at 36 + 96 + 12 = 144.
  uint64_t items_at = records_at + 48 * bundles.size() + kGap;
  std::string records, items;
  for (const BundleInfo& bundle : bundles) {
    put64(records, bundle.number);
    put64(records, bundle.zero);
    put_vector(records, bundle.items.size(), items_at);
    put64(records, bundle.one);
    for (const Item& item : bundle.items) {
      put32(items, item.file_id);
      put32(items, item.offset);
      put32(items, item.length);
    }
    // Moves past this bundle's 12-byte items, so the next record points at its own list. An empty
    // bundle leaves the position as it is and is told apart by its count of 0.
    items_at += 12 * bundle.items.size();
  }
  return header_file(bundles.size(), records + std::string(kGap, kJunk) + items);
}

void write_assets(const std::string& game_folder, const Manifest& manifest) {
  const fs::path assets = fs::path(game_folder) / "assets";
  std::vector<Language> languages;
  for (const auto& [name, number] : manifest.languages)
    languages.push_back({idstring(name), number});
  std::vector<MiniFile> files;
  std::map<std::string, std::vector<FilePos>> packages;
  std::map<uint64_t, BundleInfo> all_bundles;
  std::map<std::string, std::string> data;  // bundle file name -> bytes
  for (size_t i = 0; i < manifest.assets.size(); ++i) {
    const Asset& asset = manifest.assets[i];
    const uint32_t id = static_cast<uint32_t>(i + 1);
    // The two zero fields keep their defaults. The record is added before the copies are looked
    // at, so an asset without copies is still in the database.
    files.push_back({idstring(asset.ext), idstring(asset.name), asset.language, id});
    for (const Copy& copy : asset.copies) {
      std::string& bytes = data[copy.bundle];
      if (is_all_bundle(copy.bundle)) {
        // Must come before the offset is taken below: the first item of a bundle starts at 3, and
        // after a 5-byte content the next one starts at 11. Packages get no such junk, because
        // their headers hold no lengths and it would count as part of the preceding entry.
        bytes.append(3, kJunk);  // items are found by offset, never by position in the list
        BundleInfo& bundle = all_bundles[all_number(copy.bundle)];
        bundle.number = all_number(copy.bundle);
        bundle.items.push_back({id, static_cast<uint32_t>(bytes.size()),
                                static_cast<uint32_t>(copy.content.size())});
      } else {
        // Throws before anything has been written, since the files are written after this loop.
        if (copy.bundle.size() != 16)
          throw std::invalid_argument("package names have 16 characters");
        packages[copy.bundle].push_back({id, static_cast<uint32_t>(bytes.size())});
      }
      // Appended last, because the offsets recorded above are the size of the data before this
      // copy.
      bytes += copy.content;
    }
  }
  write_file(assets / "bundle_db.blb", database_bytes(languages, files));
  for (const auto& [name, entries] : packages)
    write_file(assets / (name + "_h.bundle"), package_header_bytes(entries));
  std::vector<BundleInfo> bundles;
  // The map is ordered by number, so the records come out ascending, whatever the manifest order.
  for (const auto& [number, bundle] : all_bundles) bundles.push_back(bundle);
  write_file(assets / "all_h.bundle", all_header_bytes(bundles));
  for (const auto& [name, bytes] : data) write_file(assets / (name + ".bundle"), bytes);
}

}  // namespace moxtest::assets
