// Building the bundle index: bundle_db.blb gives every file its name, ext and language, the
// package headers and all_h.bundle say which bundle holds it. Each file is read whole with one
// call; every count and position in it is checked against its size before a record is used.
#include "dbutil/DB.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>

#include "dbutil/db_format.h"
#include "dbutil/db_reading.h"
#include "dbutil/index_build.h"
#include "util/logging.h"
#include "util/team.h"

using vldhook::Logging::HeldLines;
using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

namespace mox::db {

using namespace detail;

namespace {

int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string with_slash(const std::string& root) {
  return root.empty() || root.back() == '/' ? root : root + "/";
}

// Opens the gate as "never" on a way out that did not open it.
struct OpenOnExit {
  FilesReady& ready;
  ~OpenOnExit() { ready.open(false); }
};

// One build's reading of the database and its headers into `tables`.
class DatabaseLoad {
 public:
  DatabaseLoad(const std::string& root, IndexTables& tables) : root_(root), tables_(tables) {}

  // The index is sorted on threads of their own while the files are filled in here and the
  // headers are then applied to them: the index shares nothing with the files but the stored
  // records, and each part is mostly the faulting-in of its own fresh memory. The index's
  // threads trust no file id (none is checked before the files are), so they only sort, and
  // link the language chains once the files are in place. What fails is raised in the order of
  // a single pass: the files, then the index, then the headers, whose warnings are held until
  // the index has been found sound.
  // Reads the database's records, builds the files and the index, then applies `headers`.
  void run(const std::string& path, const char* bytes, uint64_t size, HeaderFiles& headers) {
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
        build_index(tables_, path, records, languages, filled);
      } catch (...) {
        indexFailure = std::current_exception();
      }
    });
    const OpenOnExit open{filled};  // on every way out, before the indexer is waited for
    tables_.files.resize(records.size());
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

 private:
  DslFile& addFile(const std::string& path, const MiniFileRecord& record,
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

  DslFile& fileFor(const std::string& path, uint32_t fileId) {
    if (fileId == 0 || fileId > tables_.files.size()) {
      throw DatabaseError(path + ": file id " + std::to_string(fileId) + " is outside 1.." +
                          std::to_string(tables_.files.size()));
    }
    return tables_.files[fileId - 1];
  }

  void loadPackageHeaders(const HeaderFiles& headers) {
    const std::string assets = root_ + "assets";
    const std::string suffix = kHeaderSuffix;
    for (const HeaderFiles::Header& entry : headers.packages()) {
      if (!entry.package) {
        VLD_LOG(LT_WARN, "Invalid bundle name '" << entry.name << "' - ignoring");
        continue;
      }
      const std::string header = assets + "/" + entry.name;
      const std::string data = header.substr(0, header.size() - suffix.size()) + ".bundle";
      const DieselBundle& bundle = tables_.bundles.emplace_back(DieselBundle{data, header});
      if (!entry.failure.empty()) throw DatabaseError(header + ": " + entry.failure);
      loadPackageHeader(bundle, entry.bytes, entry.size);
    }
  }

  void loadPackageHeader(const DieselBundle& bundle, const char* bytes, uint64_t size) {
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

  void loadBundleHeader(const HeaderFiles& headers) {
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
      const DieselBundle& bundle = tables_.bundles.emplace_back(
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

  const std::string& root_;
  IndexTables& tables_;
};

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

DieselDB::DieselDB(const std::string& root)
    : root_(with_slash(root)), tables_(std::make_unique<IndexTables>()) {
  const int64_t start = now_microseconds();
  VLD_LOG(LT_LOG, "Start loading DB info");
  const std::string database = root_ + "assets/bundle_db.blb";
  Bytes buffer;
  const DatabaseBytes bytes(database, buffer);
  // Started only once there is a database to read: a game folder without one costs no thread.
  HeaderFiles headers(root_ + "assets");
  DatabaseLoad(root_, *tables_).run(database, bytes.data(), bytes.size(), headers);
  files_ = tables_->files.data();
  fileCount_ = tables_->files.size();
  index_ = tables_->index.data();
  keyCount_ = tables_->index.size();
  buckets_ = tables_->buckets.data();
  bucketBits_ = tables_->bucketBits;
  const int elapsed = static_cast<int32_t>(now_microseconds() - start) / 1000;
  char line[96];
  std::snprintf(line, sizeof line, "Finished loading DB info: %zd files in %d ms", fileCount_,
                elapsed);
  VLD_LOG(LT_LOG, line);
}

DieselDB::~DieselDB() = default;

const DslFile* DieselDB::Find(uint64_t name, uint64_t ext) const {
  if (keyCount_ == 0) return nullptr;
  const size_t bucket = bucketBits_ == 0 ? 0 : static_cast<size_t>(name >> (64 - bucketBits_));
  const idfile key(name, ext);
  const IndexEntry* begin = index_ + buckets_[bucket];
  const IndexEntry* end = index_ + buckets_[bucket + 1];
  const IndexEntry* found = std::lower_bound(begin, end, key,
                                             [](const IndexEntry& entry, const idfile& wanted) {
                                               return entry.key < wanted;
                                             });
  return found != end && found->key == key ? &files_[found->file] : nullptr;
}

std::unique_ptr<MOXFileDataStore> DieselDB::Open(const DieselBundle& bundle) {
  return MOXFileDataStore::Open(bundle.path);
}

const DslFile* DieselDB::ById(uint32_t fileId) const {
  return fileId >= 1 && fileId <= fileCount_ ? &files_[fileId - 1] : nullptr;
}

}  // namespace mox::db
