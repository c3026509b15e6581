// Building the bundle index: bundle_db.blb gives every file its name, ext and language, the
// package headers and all_h.bundle say which bundle holds it. Each file is read whole with one
// call; every count and position in it is checked against its size before a record is used.
#include "dbutil/DB.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "util/files.h"
#include "util/team.h"
#include "util/logging.h"

using vldhook::Logging::HeldLines;
using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read as stored");

namespace mox::db {

// The host's records, byte for byte.
struct LanguageRecord {
  uint64_t name;
  uint32_t number;
  uint32_t unused;
};
struct MiniFileRecord {
  uint64_t ext;
  uint64_t name;
  uint32_t language;
  uint32_t zero_1;
  uint32_t fileId;
  uint32_t zero_2;
};
struct VectorHeader {
  uint32_t count;
  uint32_t unused_1;
  uint64_t position;
  uint64_t unused_2;
};
struct FilePosRecord {
  uint32_t fileId;
  uint32_t offset;
};
struct ItemRecord {
  uint32_t fileId;
  uint32_t offset;
  uint32_t length;
};
struct BundleRecord {
  uint64_t number;
  uint64_t zero;
  VectorHeader items;
  uint64_t one;
};
static_assert(sizeof(LanguageRecord) == 16 && sizeof(MiniFileRecord) == 32 &&
              sizeof(VectorHeader) == 24 && sizeof(FilePosRecord) == 8 &&
              sizeof(ItemRecord) == 12 && sizeof(BundleRecord) == 48);

namespace {

constexpr uint64_t kUnknownLanguage = 0x11df684c9591b7e0ULL;  // idstring of "unknown"
constexpr uint64_t kDatabaseBase = 0;  // bundle_db.blb positions are absolute
constexpr uint64_t kHeaderBase = 4;    // header positions count from byte 4
constexpr const char* kHeaderSuffix = "_h.bundle";
constexpr size_t kPackageNameLength = 25;
constexpr size_t kLargeBlock = size_t{1} << 20;
// The index is built by up to this many threads, each with at least this many records.
constexpr size_t kMostRanges = 4;
constexpr size_t kRecordsPerRange = 32768;

// Blocks from this size up are faulted in by helper threads, each taking this much at least.
constexpr size_t kSharedFaultBlock = size_t{2} << 20;
constexpr unsigned kMostFaultHelpers = 3;

// Writes one byte of every page of a fresh block, spread over a few threads: a fresh page is
// dear (most of the build's time, where page faults are as slow as in a virtual machine), and
// faults on distinct pages of a process run side by side.
void fault_in(char* block, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t wanted = std::min<size_t>(kMostFaultHelpers + 1, bytes / kSharedFaultBlock);
  size_t parts = 1;  // how many take part, once the team is made
  // Each part takes whole pages: the first byte of each page is written by one thread only.
  const auto bound = [&](size_t part) {
    return part == parts ? bytes : bytes / page * part / parts * page;
  };
  const auto touch = [&](size_t part) {
    volatile char* const begin = block;
    for (size_t at = bound(part); at < bound(part + 1); at += page) begin[at] = 0;
  };
  vldhook::Util::Team team(wanted);
  parts = team.size();
  team.run(touch);
}

}  // namespace

void* allocate_large(size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  if (bytes >= 2 * kSharedFaultBlock) fault_in(static_cast<char*>(block), bytes);
  return block;
}

void free_large(void* block, size_t bytes) {
  if (bytes < kLargeBlock) {
    ::operator delete(block);
  } else {
    munmap(block, bytes);
  }
}

namespace {

using Bytes = std::vector<char, LargeAllocator<char>>;

// The system's reason for the failure that set errno.
std::string system_reason(const char* otherwise) {
  return errno != 0 ? std::strerror(errno) : otherwise;
}

// Opens `path` for reading and takes its size; the system's reason on failure, else empty.
std::string open_for_reading(const std::string& path, vldhook::Util::FileDescriptor& file,
                             struct stat& status) {
  errno = 0;
  file = vldhook::Util::FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return system_reason("cannot be opened");
  if (fstat(file.get(), &status) != 0) return system_reason("cannot be examined");
  return {};
}

// Reads `size` bytes of `file` into `into` with as few reads as the system allows; the reason
// on failure, else empty.
std::string read_contents(int file, uint64_t size, char* into) {
  for (uint64_t done = 0; done < size;) {
    errno = 0;
    const ssize_t got = pread(file, into + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_reason("read error");
    if (got == 0) return "unexpected end of file";
    done += static_cast<uint64_t>(got);
  }
  return {};
}

uint64_t size_of(const struct stat& status) {
  return status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// The database file whole: mapped from 1 MiB up, otherwise read into `buffer`.
class DatabaseBytes {
 public:
  DatabaseBytes(const std::string& path, Bytes& buffer) {
    vldhook::Util::FileDescriptor file;
    struct stat status {};
    std::string failure = open_for_reading(path, file, status);
    size_ = size_of(status);
    if (failure.empty() && size_ >= kLargeBlock && S_ISREG(status.st_mode)) {
      void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
      if (mapped != MAP_FAILED) {
        mapped_ = mapped;
        data_ = static_cast<const char*>(mapped);
        return;
      }
    }
    if (failure.empty()) {
      buffer.resize(size_);
      failure = read_contents(file.get(), size_, buffer.data());
    }
    if (!failure.empty()) throw DatabaseError(path + ": " + failure);
    data_ = buffer.data();
  }
  ~DatabaseBytes() {
    if (mapped_) munmap(mapped_, size_);
  }
  DatabaseBytes(const DatabaseBytes&) = delete;
  DatabaseBytes& operator=(const DatabaseBytes&) = delete;

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  void* mapped_ = nullptr;
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

// The records of one stored list, read in place: positions in a file need not be aligned.
template <typename Record>
class Records {
 public:
  Records() = default;
  Records(const char* bytes, size_t count) : bytes_(bytes), count_(count) {}
  size_t size() const { return count_; }
  Record operator[](size_t i) const {
    Record record;
    std::memcpy(&record, bytes_ + i * sizeof(Record), sizeof record);
    return record;
  }
  const char* bytes() const { return bytes_; }

 private:
  const char* bytes_ = nullptr;
  size_t count_ = 0;
};

// The bytes of one host file with a read position; every failure becomes a DatabaseError
// naming the file and the reason.
class HostFile {
 public:
  HostFile(std::string path, const char* data, uint64_t size)
      : path_(std::move(path)), data_(data), size_(size) {}

  void skip(uint64_t n) {
    require(position_ + n, "too short");
    position_ += n;
  }

  // The list whose 24-byte header is at the read position; leaves the position just after
  // the header.
  template <typename Record>
  Records<Record> read_vector(uint64_t base) {
    const uint64_t at = position_;
    require(at + sizeof(VectorHeader), "too short for the record list header at byte " +
                                           std::to_string(at));
    VectorHeader header;
    std::memcpy(&header, data_ + at, sizeof header);
    position_ = at + sizeof header;
    return read_records<Record>(header, base, "the record list at byte " + std::to_string(at));
  }

  // The records a header already in memory describes (`where`, for messages).
  template <typename Record>
  Records<Record> read_records(const VectorHeader& header, uint64_t base,
                               const std::string& where) const {
    if (header.count == 0) return {};  // nothing to read, wherever the list would start
    const uint64_t bytes = uint64_t{header.count} * sizeof(Record);
    if (header.position > size_ || base + header.position + bytes > size_) {
      fail(where + ": " + std::to_string(header.count) + " records of " +
           std::to_string(sizeof(Record)) + " bytes run past the end of the file");
    }
    return Records<Record>(data_ + base + header.position, header.count);
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw DatabaseError(path_ + ": " + reason);
  }

 private:
  void require(uint64_t end, const std::string& reason) const {
    if (end > size_) fail(reason);
  }

  std::string path_;
  const char* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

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

  explicit HeaderFiles(std::string assets) : assets_(std::move(assets)) {}
  // A build that gave up stops the reading; the reader is waited for as the last member goes.
  ~HeaderFiles() { stop_.store(true, std::memory_order_relaxed); }
  HeaderFiles(const HeaderFiles&) = delete;
  HeaderFiles& operator=(const HeaderFiles&) = delete;

  // Ends the reading; a failure of the reading itself (no memory) is raised here.
  void wait() {
    reader_.finish();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  // After wait():
  const std::vector<Header>& packages() const { return headers_; }
  const Header& all() const { return all_; }

 private:
  class Arena;

  void read() {
    try {
      const std::string suffix = kHeaderSuffix;
      for (const std::string& name : vldhook::Util::GetDirectoryContents(assets_, false)) {
        if (name.size() <= suffix.size() || !ends_with(name, suffix) || name == "all_h.bundle")
          continue;
        Header& header = headers_.emplace_back();
        header.name = name;
        header.package = name.size() == kPackageNameLength;
      }
      readAll();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // The listing is cut into stretches read side by side, each into an arena of its own: what
  // holds the reading up is the system calls' own time, several per file.
  void readAll() {
    vldhook::Util::Team team(
        std::clamp<size_t>(headers_.size() / kHeadersPerReader, 1, kMostReaders));
    const size_t stretches = team.size();
    std::vector<std::unique_ptr<Arena>> arenas;
    std::vector<std::exception_ptr> failures(stretches);
    for (size_t i = 0; i < stretches; ++i) arenas.push_back(std::make_unique<Arena>());
    team.run([&](size_t i) {
      try {
        const size_t end = headers_.size() * (i + 1) / stretches;
        bool read = true;
        for (size_t h = headers_.size() * i / stretches; read && h < end; ++h) {
          Header& header = headers_[h];
          if (header.package) read = readInto(header, assets_ + "/" + header.name, *arenas[i]);
        }
        if (i == 0) readInto(all_, assets_ + "/all_h.bundle", *arenas[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
    for (std::unique_ptr<Arena>& arena : arenas) arenas_.push_back(std::move(arena));
    for (const std::exception_ptr& failure : failures)
      if (failure) std::rethrow_exception(failure);
  }

  // False once the reading should end: a file failed (what follows it will not be used), or
  // the build gave up.
  bool readInto(Header& header, const std::string& path, Arena& arena) {
    if (stop_.load(std::memory_order_relaxed)) {
      header.failure = "not read";
      return false;
    }
    vldhook::Util::FileDescriptor file;
    struct stat status {};
    header.failure = open_for_reading(path, file, status);
    header.size = size_of(status);
    if (!header.failure.empty()) return false;
    char* bytes = arena.reserve(header.size);
    if (!bytes) {
      header.failure = "no memory to read it into";
      return false;
    }
    header.bytes = bytes;
    header.failure = read_contents(file.get(), header.size, bytes);
    return header.failure.empty();
  }

  // Address space reserved ahead in large regions and faulted in as it is written: a reading
  // thread then seldom maps anything.
  class Arena {
   public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
      for (const Region& region : regions_) munmap(region.base, region.size);
    }
    // `size` contiguous bytes, or null when no region can be had.
    char* reserve(size_t size) {
      if (regions_.empty() || regions_.back().size - used_ < size) {
        const size_t bytes = std::max(kRegion, size);
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        regions_.push_back({static_cast<char*>(base), bytes});
        used_ = 0;
      }
      char* at = regions_.back().base + used_;
      used_ += size;
      return at;
    }

   private:
    static constexpr size_t kRegion = size_t{64} << 20;
    struct Region {
      char* base;
      size_t size;
    };
    std::vector<Region> regions_;
    size_t used_ = 0;
  };

  static constexpr size_t kMostReaders = 4;
  static constexpr size_t kHeadersPerReader = 64;

  std::string assets_;
  std::vector<Header> headers_;
  Header all_;
  std::vector<std::unique_ptr<Arena>> arenas_;  // the memory of every header read
  std::exception_ptr failure_;
  std::atomic<bool> stop_{false};
  vldhook::Util::SideTask reader_{[this] { read(); }};  // last: it starts once the rest is made
};

namespace {

// Set once the first build has ended, either way, and never reset: a plain word that stays
// readable while static objects are destroyed at exit.
std::atomic<bool> first_build_done{false};

int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string with_slash(const std::string& root) {
  return root.empty() || root.back() == '/' ? root : root + "/";
}

}  // namespace

std::vector<uint8_t> DslFile::ReadContents(std::istream& stream) const {
  stream.seekg(0, std::ios::end);
  const std::streamoff end = stream.tellg();
  if (!stream || end < 0) return {};
  const uint64_t size = static_cast<uint64_t>(end);
  const uint32_t n = HasLength() ? length : static_cast<uint32_t>(size - offset);
  if (offset > size || n > size - offset) {
    stream.setstate(std::ios::failbit | std::ios::eofbit);
    return {};
  }
  std::vector<uint8_t> bytes(n);
  stream.seekg(offset);
  stream.read(reinterpret_cast<char*>(bytes.data()), n);
  return bytes;
}

namespace {

// The build that Prepare() made ahead: its index or its failure, and its held log lines.
class PreparedBuild {
 public:
  bool made() const { return made_; }

  void make() {
    made_ = true;
    HeldLines::Scope hold(lines_);
    try {
      result_ = std::make_unique<DieselDB>();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // Writes the build's lines and gives its index or raises its failure; null when no build
  // was made or its result was taken already.
  std::unique_ptr<DieselDB> take() {
    if (!made_) return nullptr;
    made_ = false;
    lines_.release();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return std::move(result_);
  }

 private:
  bool made_ = false;
  HeldLines lines_;
  std::unique_ptr<DieselDB> result_;
  std::exception_ptr failure_;
};

// The process-wide index and the outcome of its build. Never destroyed: an engine thread may
// still look an asset up while the process exits, and the kernel takes the index's memory
// back at exit sooner than freeing it here would.
struct SharedIndex {
  std::mutex mutex;
  std::unique_ptr<DieselDB> instance;
  std::optional<std::string> failure;
  PreparedBuild prepared;
};

SharedIndex& shared_index() {
  static SharedIndex* const shared = new SharedIndex;
  return *shared;
}

}  // namespace

void DieselDB::Prepare() {
  SharedIndex& shared = shared_index();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.instance || shared.failure || shared.prepared.made()) return;
  shared.prepared.make();
}

DieselDB& DieselDB::Instance() {
  SharedIndex& shared = shared_index();
  std::unique_ptr<DieselDB>& instance = shared.instance;
  std::optional<std::string>& failure = shared.failure;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (instance) return *instance;
  if (!failure) {
    try {
      instance = shared.prepared.take();
      if (!instance) instance = std::make_unique<DieselDB>();
      first_build_done.store(true, std::memory_order_release);
      return *instance;
    } catch (const std::exception& e) {
      failure = e.what();
      first_build_done.store(true, std::memory_order_release);
      VLD_LOG(LT_ERROR, "Cannot load the bundle database, starting without it: " << *failure);
    }
  }
  throw DatabaseUnavailable("bundle database unavailable (" + *failure + ")");
}

void DieselDB::WarmUp() {
  if (first_build_done.load(std::memory_order_acquire)) return;
  try {
    Instance();
  } catch (const DatabaseUnavailable&) {
  }
}

DieselDB::DieselDB(const std::string& root) : root_(with_slash(root)) {
  const int64_t start = now_microseconds();
  VLD_LOG(LT_LOG, "Start loading DB info");
  const std::string database = root_ + "assets/bundle_db.blb";
  Bytes buffer;
  const DatabaseBytes bytes(database, buffer);
  // Started only once there is a database to read: a game folder without one costs no thread.
  HeaderFiles headers(root_ + "assets");
  loadDatabase(database, bytes.data(), bytes.size(), headers);
  const int elapsed = static_cast<int32_t>(now_microseconds() - start) / 1000;
  char line[96];
  std::snprintf(line, sizeof line, "Finished loading DB info: %zd files in %d ms", files_.size(),
                elapsed);
  VLD_LOG(LT_LOG, line);
}

// Tells the index's threads once the files are in place (true) or will never be (false).
class FilesReady {
 public:
  void open(bool filled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opened_) return;
    opened_ = true;
    filled_ = filled;
    changed_.notify_all();
  }
  // Waits until open() has been called; what it was told.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return opened_; });
    return filled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  bool filled_ = false;
};

namespace {

// Opens the gate as "never" on a way out that did not open it.
struct OpenOnExit {
  FilesReady& ready;
  ~OpenOnExit() { ready.open(false); }
};

}  // namespace

// The index is sorted on threads of their own while the files are filled in here and the
// headers are then applied to them: the index shares nothing with the files but the stored
// records, and each part is mostly the faulting-in of its own fresh memory. The index's
// threads trust no file id (none is checked before the files are), so they only sort, and
// link the language chains once the files are in place. What fails is raised in the order of
// a single pass: the files, then the index, then the headers, whose warnings are held until
// the index has been found sound.
void DieselDB::loadDatabase(const std::string& path, const char* bytes, uint64_t size,
                            HeaderFiles& headers) {
  HostFile db(path, bytes, size);
  db.skip(8);
  std::map<uint32_t, uint64_t> languages;
  const Records<LanguageRecord> names = db.read_vector<LanguageRecord>(kDatabaseBase);
  for (size_t i = 0; i < names.size(); ++i) {
    const LanguageRecord language = names[i];
    languages[language.number] = language.name;
  }
  db.skip(16);
  const Records<MiniFileRecord> records = db.read_vector<MiniFileRecord>(kDatabaseBase);
  std::exception_ptr indexFailure;
  FilesReady filled;  // outlives the index's threads
  vldhook::Util::SideTask indexer([&] {
    try {
      buildIndex(path, records.bytes(), records.size(), languages, filled);
    } catch (...) {
      indexFailure = std::current_exception();
    }
  });
  const OpenOnExit open{filled};  // on every way out, before the indexer is waited for
  files_.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) addFile(path, records[i], languages);
  filled.open(true);

  HeldLines warnings;
  std::exception_ptr headerFailure;
  {
    const HeldLines::Scope hold(warnings);
    try {
      headers.wait();
      loadPackageHeaders(headers);
      loadBundleHeader(headers);
    } catch (...) {
      headerFailure = std::current_exception();
    }
  }
  indexer.finish();
  if (indexFailure) std::rethrow_exception(indexFailure);
  warnings.release();
  if (headerFailure) std::rethrow_exception(headerFailure);
}

DslFile& DieselDB::addFile(const std::string& path, const MiniFileRecord& record,
                           const std::map<uint32_t, uint64_t>& languages) {
  if (record.zero_1 != 0 || record.zero_2 != 0) {
    throw DatabaseError(path + ": file id " + std::to_string(record.fileId) +
                        ": zero_1 and zero_2 must be 0");
  }
  DslFile& file = fileFor(path, record.fileId);
  // A second record for one id would leave the index pointing at a rewritten entry.
  if (file.fileId != 0) {
    throw DatabaseError(path + ": file id " + std::to_string(record.fileId) +
                        " is used by two records");
  }
  file.name = record.name;
  file.ext = record.ext;
  file.fileId = record.fileId;
  file.language = record.language;
  if (record.language != 0) {
    auto found = languages.find(record.language);
    file.langId = found != languages.end() ? found->second : kUnknownLanguage;
  }
  return file;
}
// The keys are idstrings, evenly spread, so sorting them is a counting pass over their top
// bits and a small stable sort within each bucket: the index is one sorted block, built
// without one allocation per entry, and within a key the files stay in file order. Each file
// links to the one of its key read before it; the last one read heads the chain. The files
// themselves are only read and written in file id order: in key order nearly every access to
// them would miss the cache.
void DieselDB::buildIndex(const std::string& path, const char* records, size_t count,
                          const std::map<uint32_t, uint64_t>& languages,
                          FilesReady& filled) {
  const Records<MiniFileRecord> stored(records, count);
  // Languages by rank: equal ranks are equal langIds, and ranks sort as langIds do.
  std::vector<uint64_t> langIds{0, kUnknownLanguage};
  for (const auto& language : languages) langIds.push_back(language.second);
  std::sort(langIds.begin(), langIds.end());
  langIds.erase(std::unique(langIds.begin(), langIds.end()), langIds.end());
  std::vector<std::pair<uint32_t, uint32_t>> ranks;  // language number, rank; by number
  for (const auto& language : languages) {
    ranks.emplace_back(language.first, static_cast<uint32_t>(
        std::lower_bound(langIds.begin(), langIds.end(), language.second) - langIds.begin()));
  }
  const uint32_t unknownRank = static_cast<uint32_t>(
      std::lower_bound(langIds.begin(), langIds.end(), kUnknownLanguage) - langIds.begin());

  const auto rank_of = [&ranks, unknownRank](uint32_t number) {
    if (number == 0) return 0u;
    const auto found = std::lower_bound(ranks.begin(), ranks.end(), std::make_pair(number, 0u));
    return found != ranks.end() && found->first == number ? found->second : unknownRank;
  };

  bucketBits_ = 0;
  while (bucketBits_ < 24 && (size_t{4} << (bucketBits_ + 1)) <= count) ++bucketBits_;
  const size_t bucketCount = size_t{1} << bucketBits_;
  buckets_.assign(bucketCount + 1, 0);
  index_.resize(count);

  // A team of threads builds it in phases: each counts the buckets of its share of the
  // records, one of them turns the counts into places, each puts its records in their places
  // (shares follow each other in file order, so within a bucket the records stay in file
  // order), and each then sorts a range of buckets and cuts it down to its keys.
  const size_t wanted = std::clamp<size_t>(count / kRecordsPerRange, 1,
                                           std::min<size_t>(kMostRanges, bucketCount));
  vldhook::Util::Team team(wanted);
  const size_t parts = team.size();
  std::vector<IndexRange> ranges(parts);
  // By share: its count of each bucket, then where its next record of the bucket goes.
  std::vector<std::vector<uint32_t>> places(parts, std::vector<uint32_t>(bucketCount, 0));
  std::vector<uint32_t> keyCounts(bucketCount, 0);
  team.run([&](size_t part) {
    const size_t first = count * part / parts, end = count * (part + 1) / parts;
    std::vector<uint32_t>& place = places[part];
    for (size_t i = first; i < end; ++i) ++place[bucketOf(stored[i].name)];
    team.meet();
    if (part == 0) {
      uint32_t at = 0;
      for (size_t b = 0; b < bucketCount; ++b) {
        buckets_[b] = at;
        for (std::vector<uint32_t>& share : places) at += std::exchange(share[b], at);
      }
      buckets_[bucketCount] = at;
    }
    team.meet();
    for (size_t i = first; i < end; ++i) {
      const MiniFileRecord record = stored[i];
      index_[place[bucketOf(record.name)]++] = {idfile(record.name, record.ext),
                                                record.fileId - 1, rank_of(record.language)};
    }
    team.meet();
    IndexRange& range = ranges[part];
    range.firstBucket = bucketCount * part / parts;
    range.endBucket = bucketCount * (part + 1) / parts;
    range.filled = &filled;
    try {
      range.chains.reserve(buckets_[range.endBucket] - buckets_[range.firstBucket]);
      sortIndexRange(range, keyCounts);
    } catch (...) {
      range.failure = std::current_exception();
    }
  });
  for (IndexRange& range : ranges)
    if (range.failure) std::rethrow_exception(range.failure);
  // Which file repeats a language first is a question of file order, which the sorted
  // ranges have lost: a broken table is read once more, in that order.
  if (std::any_of(ranges.begin(), ranges.end(), [](const IndexRange& r) { return r.repeats; }))
    failOnFirstRepeat(path, records, count, rank_of);

  // Each range's keys start at its first record; moved down, they close the gaps that the
  // merged language variants left. The buckets counted records; from here on they count keys.
  size_t keys = 0;
  for (const IndexRange& range : ranges) {
    const size_t from = buckets_[range.firstBucket];
    size_t at = keys;
    for (size_t b = range.firstBucket; b < range.endBucket; ++b) {
      buckets_[b] = static_cast<uint32_t>(at);
      at += keyCounts[b];
    }
    // (An empty range of an empty index has no storage to move.)
    if (at > keys) std::memmove(&index_[keys], &index_[from], (at - keys) * sizeof(IndexEntry));
    keys = at;
  }
  buckets_[bucketCount] = static_cast<uint32_t>(keys);
  index_.resize(keys);
}

void DieselDB::sortIndexRange(IndexRange& part, std::vector<uint32_t>& keyCounts) {
  const size_t begin = buckets_[part.firstBucket];
  const size_t end = buckets_[part.endBucket];
  const auto by_key = [](const IndexEntry& x, const IndexEntry& y) { return x.key < y.key; };
  for (size_t b = part.firstBucket; b < part.endBucket; ++b) {
    IndexEntry* first = index_.data() + buckets_[b];
    IndexEntry* last = index_.data() + buckets_[b + 1];
    // An empty bucket (every bucket of an empty database, whose index has no storage at all)
    // has nothing to sort, and first + 1 would step off a null pointer.
    if (last - first < 2) continue;
    if (last - first > 32) {
      std::stable_sort(first, last, by_key);
      continue;
    }
    for (IndexEntry* at = first + 1; at < last; ++at) {
      const IndexEntry moving = *at;
      IndexEntry* to = at;
      for (; to > first && by_key(moving, to[-1]); --to) to[0] = to[-1];
      *to = moving;
    }
  }

  std::vector<std::pair<uint32_t, uint32_t>> group;  // (rank, file) of one key, reused
  size_t keys = begin;
  for (size_t first = begin; first < end;) {
    size_t last = first;
    while (last + 1 < end && index_[last + 1].key == index_[first].key) ++last;
    if (last > first) {
      group.clear();
      for (size_t i = first; i <= last; ++i) group.emplace_back(index_[i].language, index_[i].file);
      if (repeatsALanguage(group)) part.repeats = true;
      for (size_t i = first + 1; i <= last; ++i)
        part.chains.emplace_back(index_[i].file, index_[i - 1].file);
    }
    ++keyCounts[bucketOf(index_[last].key.name)];
    index_[keys++] = index_[last];
    first = last + 1;
  }
  if (!part.filled->wait()) return;
  for (const auto& [file, earlier] : part.chains) files_[file].next = &files_[earlier];
}

bool DieselDB::repeatsALanguage(std::vector<std::pair<uint32_t, uint32_t>>& languages) {
  const auto by_language = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (languages.size() > 16) {
    std::stable_sort(languages.begin(), languages.end(), by_language);
  } else {  // a few languages: an insertion sort, stable and without a buffer to allocate
    for (size_t i = 1; i < languages.size(); ++i)
      for (size_t j = i; j > 0 && by_language(languages[j], languages[j - 1]); --j)
        std::swap(languages[j], languages[j - 1]);
  }
  for (size_t i = 1; i < languages.size(); ++i)
    if (languages[i].first == languages[i - 1].first) return true;
  return false;
}

void DieselDB::failOnFirstRepeat(const std::string& path, const char* records, size_t count,
                                 const std::function<uint32_t(uint32_t)>& rank_of) {
  const Records<MiniFileRecord> stored(records, count);
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint32_t, uint32_t>>> read;
  for (size_t i = 0; i < count; ++i) {
    const MiniFileRecord record = stored[i];
    const uint32_t rank = rank_of(record.language);
    auto& earlier = read[{record.name, record.ext}];
    for (const auto& [earlierRank, earlierId] : earlier) {
      if (earlierRank != rank) continue;
      throw DatabaseError(path + ": file id " + std::to_string(record.fileId) +
                          " repeats the name, ext and language of file id " +
                          std::to_string(earlierId));
    }
    earlier.emplace_back(rank, record.fileId);
  }
}
DslFile& DieselDB::fileFor(const std::string& path, uint32_t fileId) {
  if (fileId == 0 || fileId > files_.size()) {
    throw DatabaseError(path + ": file id " + std::to_string(fileId) + " is outside 1.." +
                        std::to_string(files_.size()));
  }
  return files_[fileId - 1];
}

void DieselDB::loadPackageHeaders(const HeaderFiles& headers) {
  const std::string assets = root_ + "assets";
  const std::string suffix = kHeaderSuffix;
  for (const HeaderFiles::Header& entry : headers.packages()) {
    if (!entry.package) {
      VLD_LOG(LT_WARN, "Invalid bundle name '" << entry.name << "' - ignoring");
      continue;
    }
    const std::string header = assets + "/" + entry.name;
    const std::string data = header.substr(0, header.size() - suffix.size()) + ".bundle";
    const DieselBundle& bundle = bundles_.emplace_back(DieselBundle{data, header});
    if (!entry.failure.empty()) throw DatabaseError(header + ": " + entry.failure);
    loadPackageHeader(bundle, entry.bytes, entry.size);
  }
}

void DieselDB::loadPackageHeader(const DieselBundle& bundle, const char* bytes, uint64_t size) {
  HostFile header(bundle.headerPath, bytes, size);
  header.skip(4);
  DslFile* previous = nullptr;
  uint32_t previousOffset = 0;
  const Records<FilePosRecord> records = header.read_vector<FilePosRecord>(kHeaderBase);
  for (size_t i = 0; i < records.size(); ++i) {
    const FilePosRecord record = records[i];
    DslFile& file = fileFor(bundle.headerPath, record.fileId);
    file.bundle = &bundle;
    file.offset = record.offset;
    if (previous != nullptr) previous->length = record.offset - previousOffset;
    previous = &file;
    previousOffset = record.offset;
  }
}

void DieselDB::loadBundleHeader(const HeaderFiles& headers) {
  const std::string path = root_ + "assets/all_h.bundle";
  const HeaderFiles::Header& all = headers.all();
  if (!all.failure.empty()) throw DatabaseError(path + ": " + all.failure);
  HostFile header(path, all.bytes, all.size);
  header.skip(4);
  const Records<BundleRecord> records = header.read_vector<BundleRecord>(kHeaderBase);
  for (size_t i = 0; i < records.size(); ++i) {
    const BundleRecord record = records[i];
    const std::string which = "bundle record " + std::to_string(i);
    if (record.zero != 0) header.fail(which + ": zero must be 0");
    if (record.one != 1) header.fail(which + ": one must be 1");
    const DieselBundle& bundle = bundles_.emplace_back(
        DieselBundle{root_ + "assets/all_" + std::to_string(record.number) + ".bundle", path});
    const Records<ItemRecord> items =
        header.read_records<ItemRecord>(record.items, kHeaderBase, "the items of " + which);
    for (size_t j = 0; j < items.size(); ++j) {
      const ItemRecord item = items[j];
      DslFile& file = fileFor(path, item.fileId);
      file.bundle = &bundle;
      file.offset = item.offset;
      file.length = item.length;
    }
  }
}

const DslFile* DieselDB::Find(uint64_t name, uint64_t ext) const {
  if (index_.empty()) return nullptr;
  const size_t bucket = bucketOf(name);
  const idfile key(name, ext);
  const auto begin = index_.begin() + buckets_[bucket], end = index_.begin() + buckets_[bucket + 1];
  const auto found = std::lower_bound(begin, end, key,
                                      [](const IndexEntry& entry, const idfile& wanted) {
                                        return entry.key < wanted;
                                      });
  return found != end && found->key == key ? &files_[found->file] : nullptr;
}

std::unique_ptr<MOXFileDataStore> DieselDB::Open(const DieselBundle& bundle) {
  return MOXFileDataStore::Open(bundle.path);
}

const DslFile* DieselDB::ById(uint32_t fileId) const {
  return fileId >= 1 && fileId <= files_.size() ? &files_[fileId - 1] : nullptr;
}

}  // namespace mox::db
