// The bundle index's tables and their build: the keys of the MiniFile records sorted into one
// block, in buckets by their top bits, on a few threads at once. Internal to the index build.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbutil/DB.h"
#include "dbutil/db_format.h"
#include "dbutil/large_memory.h"

namespace mox::db::detail {

struct IndexEntry {
  idfile key;
  uint32_t file;      // file id - 1; once built, of the head of the key's language chain
  uint32_t language;  // while building: the rank of the file's langId
};

// What a DieselDB owns. One entry per key, sorted by key: an ordered map in one block. Keys are
// hashes, so their top bits spread them evenly: buckets[b] .. buckets[b + 1] are the entries
// whose name starts with the bits b, and a lookup searches only those.
struct IndexTables {
  std::vector<DslFile, LargeAllocator<DslFile>> files;  // by file id - 1
  std::vector<IndexEntry, LargeAllocator<IndexEntry>> index;
  std::vector<uint32_t> buckets;
  unsigned bucketBits = 0;
  std::deque<DieselBundle> bundles;  // stable addresses: files point at them

  size_t bucketOf(uint64_t name) const {
    return bucketBits == 0 ? 0 : static_cast<size_t>(name >> (64 - bucketBits));
  }
};

// Tells the index's threads once the files are in place (true) or will never be (false).
class FilesReady {
 public:
  // The first call decides; later ones change nothing.
  void open(bool filled);
  // Waits until open() has been called; what it was told.
  bool wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool filled_ = false;
};

// Builds tables.index and tables.buckets from `stored`, the MiniFile records in file order
// (`languages`: stored number to langId). Touches nothing but those until `filled` says the
// files are in place; then sets their next links, and nothing else of them. Throws the
// DatabaseError of the first record, in file order, that repeats the name, ext and language of
// an earlier one (`path` names the file).
void build_index(IndexTables& tables, const std::string& path, Records<MiniFileRecord> stored,
                 const std::map<uint32_t, uint64_t>& languages, FilesReady& filled);

}  // namespace mox::db::detail
