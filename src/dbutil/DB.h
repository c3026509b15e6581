// DieselDB: the read-only, in-memory index of the engine's bundle database (assets/bundle_db.blb
// and the bundle headers), built once per process and then shared by every thread.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbutil/Datastore.h"
#include "util/idstring_hash.h"

namespace mox::db {

namespace detail {
struct IndexTables;  // what an index owns
struct IndexEntry;   // one key of the index
}  // namespace detail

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
  ~DieselDB();
  DieselDB(const DieselDB&) = delete;
  DieselDB& operator=(const DieselDB&) = delete;

  // The head of the (name, ext) language chain (the last record read for it), or null.
  const DslFile* Find(uint64_t name, uint64_t ext) const;
  // A new store on the bundle's data file, or null when it cannot be opened.
  static std::unique_ptr<MOXFileDataStore> Open(const DieselBundle& bundle);
  // Number of MiniFile records (file ids 1..FileCount()).
  size_t FileCount() const { return fileCount_; }
  // The file with this id, or null outside 1..FileCount().
  const DslFile* ById(uint32_t fileId) const;

 private:
  std::string root_;
  std::unique_ptr<detail::IndexTables> tables_;
  // Views of tables_, for lookups without a step through it.
  const DslFile* files_ = nullptr;  // by file id - 1
  size_t fileCount_ = 0;
  const detail::IndexEntry* index_ = nullptr;  // one entry per key, sorted by key
  size_t keyCount_ = 0;
  const uint32_t* buckets_ = nullptr;  // [b] .. [b + 1]: the entries whose name starts with b
  unsigned bucketBits_ = 0;
};

}  // namespace mox::db
