// Building the bundle index: bundle_db.blb gives every file its name, ext and language, the
// package headers and all_h.bundle say which bundle holds it. Every count and position read
// from a file is checked against the file's size before anything is allocated or read.
#include "dbutil/DB.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "util/files.h"
#include "util/logging.h"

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

// One host file read with stream exceptions on; every failure becomes a DatabaseError naming
// the file and the reason.
class HostFile {
 public:
  explicit HostFile(std::string path) : path_(std::move(path)) {
    errno = 0;
    in_.open(path_, std::ios::binary);
    if (!in_) fail(errno != 0 ? std::strerror(errno) : "cannot be opened");
    in_.exceptions(std::ios::failbit | std::ios::badbit);
    guarded([&] {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(in_.tellg());
      in_.seekg(0);
    });
  }

  void skip(uint64_t n) {
    require(position() + n, "too short");
    guarded([&] { in_.seekg(static_cast<std::streamoff>(n), std::ios::cur); });
  }

  // The vector whose 24-byte header is at the current position; ends just after the header.
  template <typename Record>
  std::vector<Record> read_vector(uint64_t base) {
    const uint64_t at = position();
    VectorHeader header;
    require(at + sizeof header, "too short for the record list header at byte " +
                                    std::to_string(at));
    read_raw(&header, sizeof header);
    std::vector<Record> records =
        read_records<Record>(header, base, "the record list at byte " + std::to_string(at));
    guarded([&] { in_.seekg(static_cast<std::streamoff>(at + sizeof header)); });
    return records;
  }

  // The records a header already in memory describes (`where`, for messages).
  template <typename Record>
  std::vector<Record> read_records(const VectorHeader& header, uint64_t base,
                                   const std::string& where) {
    if (header.count == 0) return {};  // nothing to read, wherever the list would start
    const uint64_t bytes = uint64_t{header.count} * sizeof(Record);
    if (header.position > size_ || base + header.position + bytes > size_) {
      fail(where + ": " + std::to_string(header.count) + " records of " +
           std::to_string(sizeof(Record)) + " bytes run past the end of the file");
    }
    std::vector<Record> records(header.count);
    guarded([&] { in_.seekg(static_cast<std::streamoff>(base + header.position)); });
    read_raw(records.data(), bytes);
    return records;
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw DatabaseError(path_ + ": " + reason);
  }

 private:
  uint64_t position() {
    uint64_t at = 0;
    guarded([&] { at = static_cast<uint64_t>(in_.tellg()); });
    return at;
  }

  void require(uint64_t end, const std::string& reason) const {
    if (end > size_) fail(reason);
  }

  void read_raw(void* destination, uint64_t bytes) {
    guarded([&] {
      in_.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
    });
  }

  template <typename Step>
  void guarded(Step&& step) {
    errno = 0;
    try {
      step();
    } catch (const std::ios_base::failure&) {
      fail(in_.eof() ? "unexpected end of file" : errno != 0 ? std::strerror(errno) : "read error");
    }
  }

  std::string path_;
  std::ifstream in_;
  uint64_t size_ = 0;
};

// Set once the first build has ended, either way, and never reset: a plain word that stays
// readable while static objects are destroyed at exit.
std::atomic<bool> first_build_done{false};

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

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

DieselDB& DieselDB::Instance() {
  static std::mutex mutex;
  static std::unique_ptr<DieselDB> instance;
  static std::optional<std::string> failure;
  std::lock_guard<std::mutex> lock(mutex);
  if (instance) return *instance;
  if (!failure) {
    try {
      instance = std::make_unique<DieselDB>();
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
  loadDatabase(root_ + "assets/bundle_db.blb");
  loadPackageHeaders(root_ + "assets");
  loadBundleHeader(root_ + "assets/all_h.bundle");
  const int elapsed = static_cast<int32_t>(now_microseconds() - start) / 1000;
  char line[96];
  std::snprintf(line, sizeof line, "Finished loading DB info: %zd files in %d ms", files_.size(),
                elapsed);
  VLD_LOG(LT_LOG, line);
}

void DieselDB::loadDatabase(const std::string& path) {
  HostFile db(path);
  db.skip(8);
  std::map<uint32_t, uint64_t> languages;
  for (const LanguageRecord& language : db.read_vector<LanguageRecord>(kDatabaseBase))
    languages[language.number] = language.name;
  db.skip(16);
  const std::vector<MiniFileRecord> records = db.read_vector<MiniFileRecord>(kDatabaseBase);
  files_.resize(records.size());
  std::vector<DslFile*> order;
  order.reserve(records.size());
  for (const MiniFileRecord& record : records) order.push_back(&addFile(path, record, languages));
  buildIndex(path, order);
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

// Sorting the keys (stable: file order within a key) and filling the map from the sorted run
// costs far less than one tree insertion per record. Within a key each file links to the one
// read before it; the last one read heads the chain.
void DieselDB::buildIndex(const std::string& path, const std::vector<DslFile*>& files) {
  struct Entry {
    idfile key;
    DslFile* file;
  };
  std::vector<Entry> order;
  order.reserve(files.size());
  for (DslFile* file : files) order.push_back({file->Key(), file});
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::pair<uint64_t, const DslFile*>> languages;  // of one key, reused
  for (size_t first = 0; first < order.size();) {
    size_t last = first;
    while (last + 1 < order.size() && order[last + 1].key == order[first].key) ++last;
    if (last > first) {
      languages.clear();
      for (size_t i = first; i <= last; ++i)
        languages.emplace_back(order[i].file->langId, order[i].file);
      checkLanguages(path, languages);
    }
    for (size_t i = first + 1; i <= last; ++i) order[i].file->next = order[i - 1].file;
    index_.emplace_hint(index_.end(), order[last].key, order[last].file);
    first = last + 1;
  }
}

// `languages` holds (langId, file) of one key in file order; sorting keeps that order among
// equal languages, so a repeat names the later file and the earlier one.
void DieselDB::checkLanguages(const std::string& path,
                              std::vector<std::pair<uint64_t, const DslFile*>>& languages) {
  std::stable_sort(languages.begin(), languages.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < languages.size(); ++i) {
    if (languages[i].first == languages[i - 1].first) {
      throw DatabaseError(path + ": file id " + std::to_string(languages[i].second->fileId) +
                          " repeats the name, ext and language of file id " +
                          std::to_string(languages[i - 1].second->fileId));
    }
  }
}

DslFile& DieselDB::fileFor(const std::string& path, uint32_t fileId) {
  if (fileId == 0 || fileId > files_.size()) {
    throw DatabaseError(path + ": file id " + std::to_string(fileId) + " is outside 1.." +
                        std::to_string(files_.size()));
  }
  return files_[fileId - 1];
}

void DieselDB::loadPackageHeaders(const std::string& assets) {
  const std::string suffix = kHeaderSuffix;
  for (const std::string& name : vldhook::Util::GetDirectoryContents(assets, false)) {
    if (name.size() <= suffix.size() || !ends_with(name, suffix) || name == "all_h.bundle")
      continue;
    if (name.size() != kPackageNameLength) {
      VLD_LOG(LT_WARN, "Invalid bundle name '" << name << "' - ignoring");
      continue;
    }
    const std::string header = assets + "/" + name;
    const std::string data = header.substr(0, header.size() - suffix.size()) + ".bundle";
    loadPackageHeader(bundles_.emplace_back(DieselBundle{data, header}));
  }
}

void DieselDB::loadPackageHeader(const DieselBundle& bundle) {
  HostFile header(bundle.headerPath);
  header.skip(4);
  DslFile* previous = nullptr;
  uint32_t previousOffset = 0;
  for (const FilePosRecord& record : header.read_vector<FilePosRecord>(kHeaderBase)) {
    DslFile& file = fileFor(bundle.headerPath, record.fileId);
    file.bundle = &bundle;
    file.offset = record.offset;
    if (previous != nullptr) previous->length = record.offset - previousOffset;
    previous = &file;
    previousOffset = record.offset;
  }
}

void DieselDB::loadBundleHeader(const std::string& path) {
  HostFile header(path);
  header.skip(4);
  const std::vector<BundleRecord> records = header.read_vector<BundleRecord>(kHeaderBase);
  for (size_t i = 0; i < records.size(); ++i) {
    const BundleRecord& record = records[i];
    const std::string which = "bundle record " + std::to_string(i);
    if (record.zero != 0) header.fail(which + ": zero must be 0");
    if (record.one != 1) header.fail(which + ": one must be 1");
    const DieselBundle& bundle = bundles_.emplace_back(
        DieselBundle{root_ + "assets/all_" + std::to_string(record.number) + ".bundle", path});
    const std::vector<ItemRecord> items =
        header.read_records<ItemRecord>(record.items, kHeaderBase, "the items of " + which);
    for (const ItemRecord& item : items) {
      DslFile& file = fileFor(path, item.fileId);
      file.bundle = &bundle;
      file.offset = item.offset;
      file.length = item.length;
    }
  }
}

const DslFile* DieselDB::Find(uint64_t name, uint64_t ext) const {
  auto found = index_.find(idfile(name, ext));
  return found != index_.end() ? found->second : nullptr;
}

std::unique_ptr<MOXFileDataStore> DieselDB::Open(const DieselBundle& bundle) {
  return MOXFileDataStore::Open(bundle.path);
}

const DslFile* DieselDB::ById(uint32_t fileId) const {
  return fileId >= 1 && fileId <= files_.size() ? &files_[fileId - 1] : nullptr;
}

}  // namespace mox::db
