// DieselDB: the read-only, in-memory index of the engine's bundle database (assets/bundle_db.blb
// and the bundle headers), built once per process and then shared by every thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dbutil/Datastore.h"
#include "util/idstring_hash.h"

namespace mox::db {

struct MiniFileRecord;  // one record of bundle_db.blb, as stored
class HeaderFiles;     // the package headers and all_h.bundle, read ahead
class FilesReady;      // the files of an index build are in place

// A database file that cannot be read or breaks one of the format's rules; the message names
// the file and the reason.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by DieselDB::Instance() for a database whose build failed; the message says why.
class DatabaseUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bundle data file, and the header that named it.
struct DieselBundle {
  std::string path;
  std::string headerPath;
};

// One file of the database, by file id.
struct DslFile {
  static constexpr uint32_t kUnknown = 0xFFFFFFFF;

  uint64_t name = 0;
  uint64_t ext = 0;
  uint32_t fileId = 0;
  uint32_t language = 0;   // language number as stored; 0 = none
  uint64_t langId = 0;     // idstring of the language name; 0 = none
  const DslFile* next = nullptr;  // the same (name, ext) in a language read earlier
  const DieselBundle* bundle = nullptr;
  uint32_t offset = kUnknown;
  uint32_t length = kUnknown;  // kUnknown: the file runs to the end of its bundle

  idfile Key() const { return idfile(name, ext); }
  bool HasLength() const { return length != kUnknown; }
  bool Found() const { return bundle != nullptr; }

  // The file's bytes from `stream`, opened on bundle->path in binary mode. A range past the
  // end of the stream sets its failbit (raising if the caller asked for exceptions) and
  // gives no bytes.
  std::vector<uint8_t> ReadContents(std::istream& stream) const;
};

// Memory for the index's large arrays: blocks from 1 MiB up get a mapping of their own, given
// back whole when freed, and the largest have their pages faulted in by a few threads at once.
// (Asking the kernel for them all in one call, madvise's populate, would hold the address-space
// lock, and the build's other threads would wait for every mapping they make.) Elements are
// default-initialised, so a resize does not write memory that the build overwrites at once.
void* allocate_large(size_t bytes);
void free_large(void* block, size_t bytes);

template <typename T>
class LargeAllocator {
 public:
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* block, size_t n) noexcept { free_large(block, n * sizeof(T)); }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(at)) U;
    } else {
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const LargeAllocator<U>&) const noexcept { return false; }
};

class DieselDB {
 public:
  // The process-wide index, built by the first call on any thread (others wait for it), and
  // kept until the process is gone, exit included. Throws DatabaseUnavailable when that build
  // failed; the failure was logged once.
  static DieselDB& Instance();
  // Builds the index unless a first build has already ended (logging its failure, if any).
  // Touches nothing else after that, so a detached thread that outlives static destruction
  // may call it.
  static void WarmUp();
  // Builds the process-wide index now, on the calling thread, ahead of the first Instance(),
  // which takes it: the start-up builds it while another thread reads the executable. Its log
  // lines are held and written by that Instance() call, so the log reads as if the build had
  // run there. Does nothing once a build has been made.
  static void Prepare();

  // Builds the index from `root` + "assets/" (root empty: the working directory). Throws
  // DatabaseError naming the file and the reason.
  explicit DieselDB(const std::string& root = "");
  DieselDB(const DieselDB&) = delete;
  DieselDB& operator=(const DieselDB&) = delete;

  // The head of the (name, ext) language chain (the last record read for it), or null.
  const DslFile* Find(uint64_t name, uint64_t ext) const;
  // A new store on the bundle's data file, or null when it cannot be opened.
  static std::unique_ptr<MOXFileDataStore> Open(const DieselBundle& bundle);
  // Number of MiniFile records (file ids 1..FileCount()).
  size_t FileCount() const { return files_.size(); }
  // The file with this id, or null outside 1..FileCount().
  const DslFile* ById(uint32_t fileId) const;

 private:
  struct IndexEntry {
    idfile key;
    uint32_t file;      // file id - 1; once built, of the head of the key's language chain
    uint32_t language;  // while building: the rank of the file's langId
  };
  // Reads the records and builds the files and the index, then applies `headers`.
  void loadDatabase(const std::string& path, const char* bytes, uint64_t size,
                    HeaderFiles& headers);
  DslFile& addFile(const std::string& path, const MiniFileRecord& record,
                   const std::map<uint32_t, uint64_t>& languages);
  // `records`: the MiniFile records as stored, in file order; `languages`: number to langId.
  // Touches nothing but the index until `filled` says the files are in place; then sets their
  // next links, and nothing else of them.
  void buildIndex(const std::string& path, const char* records, size_t count,
                  const std::map<uint32_t, uint64_t>& languages,
                  FilesReady& filled);
  // One thread's share of the index build: a range of buckets.
  struct IndexRange {
    size_t firstBucket = 0, endBucket = 0;
    // (file, the file of its key read before it), by file id - 1
    std::vector<std::pair<uint32_t, uint32_t>> chains;
    bool repeats = false;  // two of its files share name, ext and language
    FilesReady* filled = nullptr;
    std::exception_ptr failure;
  };
  // Sorts the range's buckets and keeps one entry per key from its first record on;
  // `keyCounts` gets the number of keys of each of its buckets. Links the range's language
  // chains once the files are in place.
  void sortIndexRange(IndexRange& part, std::vector<uint32_t>& keyCounts);
  // Whether two of `languages`, the (language rank, file id - 1) of the files of one key,
  // share a language; sorts them by language.
  static bool repeatsALanguage(std::vector<std::pair<uint32_t, uint32_t>>& languages);
  // Throws the DatabaseError of the first record, in file order, that repeats the name, ext
  // and language of an earlier one.
  static void failOnFirstRepeat(const std::string& path, const char* records, size_t count,
                                const std::function<uint32_t(uint32_t)>& rank_of);
  void loadPackageHeaders(const HeaderFiles& headers);
  void loadPackageHeader(const DieselBundle& bundle, const char* bytes, uint64_t size);
  void loadBundleHeader(const HeaderFiles& headers);
  DslFile& fileFor(const std::string& path, uint32_t fileId);
  size_t bucketOf(uint64_t name) const {
    return bucketBits_ == 0 ? 0 : static_cast<size_t>(name >> (64 - bucketBits_));
  }

  std::string root_;
  std::vector<DslFile, LargeAllocator<DslFile>> files_;  // by file id - 1
  // One entry per key, sorted by key: an ordered map in one block. Keys are hashes, so their
  // top bits spread them evenly: buckets_[b] .. buckets_[b + 1] are the entries whose name
  // starts with the bits b, and a lookup searches only those.
  std::vector<IndexEntry, LargeAllocator<IndexEntry>> index_;
  std::vector<uint32_t> buckets_;
  unsigned bucketBits_ = 0;
  std::deque<DieselBundle> bundles_;  // stable addresses: files point at them
};

}  // namespace mox::db
