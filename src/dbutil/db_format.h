// The stored form of the bundle database and its headers: the host's records byte for byte,
// and a bounds-checked reader over one file's bytes. Internal to the index build.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "dbutil/DB.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are read as stored");

namespace mox::db::detail {

constexpr uint64_t kUnknownLanguage = 0x11df684c9591b7e0ULL;  // idstring of "unknown"
constexpr uint64_t kDatabaseBase = 0;  // bundle_db.blb positions are absolute
constexpr uint64_t kHeaderBase = 4;    // header positions count from byte 4
constexpr const char* kHeaderSuffix = "_h.bundle";
constexpr size_t kPackageNameLength = 25;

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

}  // namespace mox::db::detail
