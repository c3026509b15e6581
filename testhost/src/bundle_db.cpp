// Reading the bundle database: every container in these files is a serialised vector (count at
// 0, element position at 8 relative to the file's base), all integers little-endian.
#include "bundle_db.h"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace engine {

namespace {

using Bytes = std::string;

// A file that cannot be opened gives an empty string. The readers then see zero counts and add
// nothing, so a missing file is not an error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
T load(const Bytes& bytes, std::size_t at) {
  // Reads outside the file give 0. Subtracting from the size avoids overflow for a large position:
  // four bytes at 8 in a 10-byte file fail because only 2 are left. The memcpy allows unaligned
  // positions.
  T value{};
  if (at <= bytes.size() && sizeof value <= bytes.size() - at)
    std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The elements of the vector whose header is at `at`: (first byte, count), clipped to the file.
std::pair<std::size_t, std::size_t> vector_at(const Bytes& bytes, std::size_t at,
                                              std::size_t base, std::size_t element) {
  const std::size_t count = load<std::uint32_t>(bytes, at);
  const std::size_t first = base + static_cast<std::size_t>(load<std::uint64_t>(bytes, at + 8));
  if (first > bytes.size()) return {first, 0};
  // Limits a damaged count to whole elements that fit. With 100 bytes, first = 40 and 16-byte
  // elements there is room for 3, so a count of 5 becomes 3.
  const std::size_t room = (bytes.size() - first) / element;
  return {first, count < room ? count : room};
}

}  // namespace

const BundleDatabase& BundleDatabase::instance() {
  static const BundleDatabase database;
  return database;
}

// read_database must run first, because by_id needs the tables it fills. The combined bundles come
// last and overwrite the place of an entry that a package also set.
BundleDatabase::BundleDatabase() {
  read_database();
  if (DIR* dir = opendir("assets")) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Accepts 16 characters followed by the 9 of "_h.bundle", 25 in all. This leaves out
      // all_h.bundle, which read_combined handles in its own format.
      if (name.size() == 25 && name.compare(16, 9, "_h.bundle") == 0)
        read_package("assets/" + name, "assets/" + name.substr(0, 16) + ".bundle");
    }
    closedir(dir);
  }
  read_combined();
}

void BundleDatabase::read_database() {
  const Bytes bytes = read_file("assets/bundle_db.blb");
  std::map<std::uint32_t, std::uint64_t> languages;
  // Language records take 16 bytes, with the language's 64-bit value at 0 and its number at 8.
  // File records refer to the number.
  const auto [lang_first, lang_count] = vector_at(bytes, 8, 0, 16);
  for (std::size_t i = 0; i < lang_count; ++i) {
    const std::size_t at = lang_first + i * 16;
    languages[load<std::uint32_t>(bytes, at + 8)] = load<std::uint64_t>(bytes, at);
  }
  const auto [first, count] = vector_at(bytes, 48, 0, 32);
  keys_.resize(count);
  slots_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * 32;
    const std::uint32_t id = load<std::uint32_t>(bytes, at + 24);
    // Ids start at 1 and index both tables as id - 1, so 0 or an id above the count would fall
    // outside them.
    if (id == 0 || id > count) continue;
    const std::pair<std::uint64_t, std::uint64_t> key{load<std::uint64_t>(bytes, at + 8),
                                                      load<std::uint64_t>(bytes, at)};
    const std::uint32_t number = load<std::uint32_t>(bytes, at + 16);
    BundleEntry entry;
    // A number missing from the language table counts as language-less.
    if (number != 0) entry.language = languages.count(number) ? languages[number] : 0;
    std::vector<BundleEntry>& variants = assets_[key];
    keys_[id - 1] = key;
    // Keeps an index and not a pointer, because a later push_back may move the vector's elements.
    slots_[id - 1] = variants.size();
    variants.push_back(entry);
  }
}

// Finds an entry through its key and its slot among the variants. The pointer stays good while the
// headers are read, since no entries are added after read_database.
BundleEntry* BundleDatabase::by_id(std::uint32_t file_id) {
  if (file_id == 0 || file_id > keys_.size()) return nullptr;
  auto found = assets_.find(keys_[file_id - 1]);
  if (found == assets_.end() || slots_[file_id - 1] >= found->second.size()) return nullptr;
  return &found->second[slots_[file_id - 1]];
}

// Records hold an id and an offset but no length, so each length comes from the next record's
// offset. Offsets 0, 100 and 250 give lengths 100 and 150; the last gets none here, and archive_of
// can run it to the end of the file.
void BundleDatabase::read_package(const std::string& header, const std::string& data) {
  const Bytes bytes = read_file(header);
  const auto [first, count] = vector_at(bytes, 4, 4, 8);
  BundleEntry* previous = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * 8;
    BundleEntry* entry = by_id(load<std::uint32_t>(bytes, at));
    const std::uint32_t offset = load<std::uint32_t>(bytes, at + 4);
    if (previous != nullptr) {
      previous->length = static_cast<std::uint32_t>(offset - previous->offset);
      previous->length_known = true;
    }
    if (entry != nullptr) {
      entry->bundle = data;
      entry->offset = offset;
    }
    // Null for an unknown id, whose offset has still ended the entry before it.
    previous = entry;
  }
}

void BundleDatabase::read_combined() {
  const Bytes bytes = read_file("assets/all_h.bundle");
  const auto [first, count] = vector_at(bytes, 4, 4, 48);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = first + i * 48;
    const std::string data =
        "assets/all_" + std::to_string(load<std::uint64_t>(bytes, at)) + ".bundle";
    // Each 48-byte record carries its own vector header at 16, and that vector's position also
    // counts from byte 4 of the file. Its items store the length directly.
    const auto [items, item_count] = vector_at(bytes, at + 16, 4, 12);
    for (std::size_t k = 0; k < item_count; ++k) {
      BundleEntry* entry = by_id(load<std::uint32_t>(bytes, items + k * 12));
      if (entry == nullptr) continue;
      entry->bundle = data;
      entry->offset = load<std::uint32_t>(bytes, items + k * 12 + 4);
      entry->length = load<std::uint32_t>(bytes, items + k * 12 + 8);
      entry->length_known = true;
    }
  }
}

// The key is (name, ext), as stored by read_database. A vector that is found has at least one
// entry.
const std::vector<BundleEntry>* BundleDatabase::find(std::uint64_t name, std::uint64_t ext) const {
  auto found = assets_.find({name, ext});
  return found == assets_.end() ? nullptr : &found->second;
}

}  // namespace engine
