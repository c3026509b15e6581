// The engine's view of its bundle database: assets/bundle_db.blb and the bundle headers of the
// game folder, read once, answering where each (name, ext) in each language lies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// One stored copy of an asset: its language and its byte range in a data bundle.
struct BundleEntry {
  std::uint64_t language = 0;  // idstring of the language name; 0: none
  std::string bundle;          // data file, relative to the game folder; empty: in no bundle
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool length_known = false;   // otherwise the entry runs to the end of its bundle
};

class BundleDatabase {
 public:
  // The database of the working directory, read on first use; empty when it cannot be read.
  static const BundleDatabase& instance();

  // Every stored language variant of (name, ext), in database order; null when there is none.
  const std::vector<BundleEntry>* find(std::uint64_t name, std::uint64_t ext) const;

 private:
  BundleDatabase();
  void read_database();
  void read_package(const std::string& header, const std::string& data);
  void read_combined();
  BundleEntry* by_id(std::uint32_t file_id);

  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<BundleEntry>> assets_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys_;  // by file id - 1
  std::vector<std::size_t> slots_;                             // by file id - 1
};

}  // namespace engine
