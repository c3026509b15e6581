// Finds the end record from the end of the file and indexes the central directory it points to.
// Every field is checked against the file before use, as the local scan does: a lying end record
// or directory makes the directory unusable, never a read outside the mapping.
#include "zip_directory.h"

#include <algorithm>

namespace vldhook::Util {

namespace {

constexpr uint32_t kZip64Locator = 0x07064B50;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kCentralHeaderSize = 46;
constexpr uint64_t kZip64LocatorSize = 20;
// The end record's comment is at most this long, so the record starts no further from the end.
constexpr uint64_t kMaxComment = 0xFFFF;

uint32_t le(std::string_view bytes, size_t at, int width) { return le_field(bytes, at, width); }

}  // namespace

uint32_t le_field(std::string_view bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

const std::string& CentralDirectory::problem() {
  load();
  return problem_;
}

bool CentralDirectory::has_end_record() {
  load();
  return has_end_;
}

uint64_t CentralDirectory::first_entry() {
  load();
  return first_entry_;
}

const CentralRecord* CentralDirectory::record_at(uint64_t offset) {
  load();
  if (!problem_.empty()) return nullptr;
  const auto found = records_.find(offset);
  return found == records_.end() ? nullptr : &found->second;
}

void CentralDirectory::load() {
  if (loaded_) return;
  loaded_ = true;
  const uint64_t size = archive_.size();
  std::string_view tail;
  const uint64_t tail_start =
      size > kEndRecordSize + kMaxComment ? size - kEndRecordSize - kMaxComment : 0;
  if (size < kEndRecordSize || !archive_.viewAt(tail_start, size - tail_start, tail)) {
    problem_ = "the file has no end record";
    return;
  }
  // The last signature whose comment reaches exactly to the end of the file: a signature inside
  // compressed data or inside the comment rarely does.
  uint64_t end = 0;
  for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (le(tail, at, 4) == kZipEndRecord &&
        at + kEndRecordSize + le(tail, at + 20, 2) == tail.size()) {
      has_end_ = true;
      end = tail_start + at;
      break;
    }
  }
  if (!has_end_) {
    problem_ = "the file has no end record";
    return;
  }
  const std::string_view record = tail.substr(end - tail_start, kEndRecordSize);
  const uint32_t disk = le(record, 4, 2), directory_disk = le(record, 6, 2);
  const uint32_t here = le(record, 8, 2), count = le(record, 10, 2);
  const uint64_t directory_size = le(record, 12, 4), directory_offset = le(record, 16, 4);
  std::string_view locator;
  if (end >= kZip64LocatorSize && archive_.viewAt(end - kZip64LocatorSize, 4, locator) &&
      le(locator, 0, 4) == kZip64Locator) {
    problem_ = "ZIP64 end records are not supported";
    return;
  }
  if (disk != 0 || directory_disk != 0 || here != count) {
    problem_ = "archives split over several files are not supported";
    return;
  }
  // The directory ends where the end record starts; bytes in front of the archive move both by
  // the same amount, which the record's own offset does not count (unless its writer fixed it).
  if (directory_size > end || directory_offset > end - directory_size) {
    problem_ = "the central directory that the end record declares lies outside the file";
    return;
  }
  const uint64_t start = end - directory_size;
  if (read_records(start, end, start - directory_offset, count)) return;
  records_.clear();
}

bool CentralDirectory::read_records(uint64_t start, uint64_t end, uint64_t bias, uint32_t count) {
  first_entry_ = start;
  uint64_t at = start;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view header;
    if (end - at < kCentralHeaderSize || !archive_.viewAt(at, kCentralHeaderSize, header) ||
        le(header, 0, 4) != kZipCentralHeader) {
      problem_ = "central directory record " + std::to_string(i + 1) + " of " +
                 std::to_string(count) + " is missing or damaged";
      return false;
    }
    const uint64_t name_length = le(header, 28, 2);
    const uint64_t variable = name_length + le(header, 30, 2) + le(header, 32, 2);
    CentralRecord record;
    record.crc = le(header, 16, 4);
    record.compressed_size = static_cast<int32_t>(le(header, 20, 4));
    record.uncompressed_size = static_cast<int32_t>(le(header, 24, 4));
    record.local_offset = le(header, 42, 4) + bias;
    if (end - at - kCentralHeaderSize < variable ||
        !archive_.viewAt(at + kCentralHeaderSize, name_length, record.name) ||
        record.local_offset >= start) {
      problem_ = "central directory record " + std::to_string(i + 1) + " of " +
                 std::to_string(count) + " is missing or damaged";
      return false;
    }
    first_entry_ = std::min(first_entry_, record.local_offset);
    records_.emplace(record.local_offset, record);
    at += kCentralHeaderSize + variable;
  }
  return true;
}

}  // namespace vldhook::Util
