// The end record and central directory of a ZIP archive, read only when the local headers alone
// cannot lead the scan: bytes in front of the first entry (self-extractors, prefixed archives),
// or sizes that a streaming writer could only give after the data, in a data descriptor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "compression.h"

namespace vldhook::Util {

// What the central directory says of one entry. The offset is where its local header really
// lies in the file, bytes in front of the archive counted in.
// The signatures that open a ZIP file's records.
constexpr uint32_t kZipLocalHeader = 0x04034B50;
constexpr uint32_t kZipCentralHeader = 0x02014B50;
constexpr uint32_t kZipEndRecord = 0x06054B50;
constexpr uint32_t kZipDescriptor = 0x08074B50;

// The little-endian number of `width` bytes at `at` of `bytes`, which must hold them.
uint32_t le_field(std::string_view bytes, size_t at, int width);

struct CentralRecord {
  uint64_t local_offset = 0;
  uint32_t crc = 0;
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;
  std::string_view name;  // in the archive's mapping
};

class CentralDirectory {
 public:
  // Nothing is read until the first question.
  explicit CentralDirectory(const ByteStream& archive) : archive_(archive) {}

  // Why the directory cannot be used, or empty when it can.
  const std::string& problem();
  // Whether the file ends in an end record at all (a plain file that is no archive does not).
  bool has_end_record();
  // Where the first local header lies (the directory itself for an archive without entries).
  uint64_t first_entry();
  // The record of the entry whose local header lies at `offset`, or null.
  const CentralRecord* record_at(uint64_t offset);

 private:
  void load();
  bool read_records(uint64_t start, uint64_t end, uint64_t bias, uint32_t count);

  const ByteStream& archive_;
  bool loaded_ = false;
  bool has_end_ = false;
  std::string problem_;
  uint64_t first_entry_ = 0;
  std::map<uint64_t, CentralRecord> records_;
};

}  // namespace vldhook::Util
