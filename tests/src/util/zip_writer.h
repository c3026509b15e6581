// Builds ZIP archives for the extraction tests: well-formed ones, and ones whose headers lie in
// exactly the way a test asks for (sizes, lengths, flags, methods, missing central directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace moxtest {

// Raw deflate (no zlib wrapper) of `data`, as ZIP method 8 holds it.
std::string raw_deflate(const std::string& data);

struct ZipEntry {
  std::string name;
  std::string contents;
  bool deflate = false;
  // Overrides of what the local header says; the central directory repeats the same lies.
  std::optional<uint16_t> method;
  uint16_t flags = 0;
  std::optional<uint32_t> compressed_size;
  std::optional<uint32_t> uncompressed_size;
  std::optional<uint16_t> name_length;
  std::string extra;
  // Replaces the stored or deflated bytes themselves.
  std::optional<std::string> data;
  // Replaces the CRC-32 of `contents`.
  std::optional<uint32_t> crc;
  // Sizes and CRC-32 left to a data descriptor after the data, as streaming writers do: the
  // local header sets flag 8 and holds zeros for them, the central directory the real values.
  enum class Descriptor { kNone, kSigned, kBare };
  Descriptor descriptor = Descriptor::kNone;
  // Replaces the descriptor's bytes.
  std::optional<std::string> descriptor_bytes;
};

// A deflated entry of `size` zero bytes, made without ever holding them: a large entry in a
// small archive, with its true sizes and CRC-32.
ZipEntry zeros_entry(const std::string& name, uint64_t size);

class ZipWriter {
 public:
  ZipWriter& add(ZipEntry entry);
  ZipWriter& file(const std::string& name, const std::string& contents, bool deflate = false);
  // Bytes in front of the archive, as a self-extractor's program; with `counted` the offsets of
  // the central directory and end record include them (as a writer that adjusts them makes).
  ZipWriter& prefix(const std::string& bytes, bool counted = false);
  // The archive's bytes; without `central` only the local entries are there.
  std::string bytes(bool central = true) const;
  // Writes the archive to `path`.
  void save(const std::string& path, bool central = true) const;

 private:
  std::vector<ZipEntry> entries_;
  std::string prefix_;
  bool prefix_counted_ = false;
};

}  // namespace moxtest
