// Reading the bundle database's files: bundle_db.blb whole, and every package header and
// all_h.bundle read ahead on threads of their own. Internal to the index build.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dbutil/large_memory.h"
#include "util/team.h"

namespace mox::db::detail {

using Bytes = std::vector<char, LargeAllocator<char>>;

// The database file whole: mapped from 1 MiB up, otherwise read into `buffer`. Throws
// DatabaseError naming the file and the reason.
class DatabaseBytes {
 public:
  DatabaseBytes(const std::string& path, Bytes& buffer);
  ~DatabaseBytes();
  DatabaseBytes(const DatabaseBytes&) = delete;
  DatabaseBytes& operator=(const DatabaseBytes&) = delete;

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  void* mapped_ = nullptr;
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// Lists `assets` and reads every package header and all_h.bundle on threads of their own, while
// the calling thread reads the database and builds the key index: about a thousand small
// files, whose opening and reading would otherwise add up on the calling thread. The results
// are used in listing order, after the reading has ended, so the index and every message come
// out as if one thread had done it all. Only the reading is moved: nothing here touches the
// index, and nothing is logged.
class HeaderFiles {
 public:
  struct Header {
    std::string name;      // the entry of `assets`
    bool package = false;  // false: a name of the wrong length, to be warned about
    const char* bytes = nullptr;
    size_t size = 0;
    std::string failure;  // the reason it could not be read; empty: read
  };

  // Starts the reading of `assets`.
  explicit HeaderFiles(std::string assets);
  // A build that gave up stops the reading; the reader is waited for as the last member goes.
  ~HeaderFiles();
  HeaderFiles(const HeaderFiles&) = delete;
  HeaderFiles& operator=(const HeaderFiles&) = delete;

  // Ends the reading; a failure of the reading itself (no memory) is raised here.
  void wait();
  // After wait():
  const std::vector<Header>& packages() const { return headers_; }
  const Header& all() const { return all_; }

 private:
  void read();
  void readAll();
  bool readInto(Header& header, const std::string& path, Arena& arena);

  std::string assets_;
  std::vector<Header> headers_;
  Header all_;
  std::vector<std::unique_ptr<Arena>> arenas_;  // the memory of every header read
  std::exception_ptr failure_;
  std::atomic<bool> stop_{false};
  vldhook::Util::SideTask reader_{[this] { read(); }};  // last: it starts once the rest is made
};

}  // namespace mox::db::detail
