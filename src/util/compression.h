// ZIP extraction for mods that unpack downloaded updates: a reader that walks an archive's
// local file headers front to back, raw-deflate inflation, and confined writing of the entries.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <type_traits>

namespace vldhook::Util {

// Little-endian reads over one archive file. It knows how many bytes the file still holds, so
// no size field of a hostile archive can make it allocate more than the file itself.
class ByteStream {
 public:
  // Opens `path` if it is a regular file; good() tells whether that worked.
  explicit ByteStream(const std::string& path);

  // Opened, and no read has failed yet.
  bool good() const { return good_; }
  const std::string& path() const { return path_; }
  // Position of the next read, from the start of the file.
  uint64_t offset() const { return offset_; }
  uint64_t remaining() const { return size_ - offset_; }

  // Reads a little-endian integer of T's width; false (and the stream fails) at the end.
  template <typename T>
  bool readType(T& value);
  // Reads exactly `count` bytes; false, without reading, when the file holds fewer.
  bool readString(uint64_t count, std::string& bytes);
  // Steps over exactly `count` bytes; false when the file holds fewer.
  bool skip(uint64_t count);

 private:
  bool readBytes(char* target, uint64_t count);

  std::string path_;
  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  bool good_ = false;
};

template <typename T>
bool ByteStream::readType(T& value) {
  static_assert(std::is_integral_v<T>, "readType reads integers");
  unsigned char bytes[sizeof(T)];
  if (!readBytes(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
  std::make_unsigned_t<T> assembled = 0;
  for (size_t i = sizeof(T); i-- > 0;)
    assembled = static_cast<std::make_unsigned_t<T>>((assembled << 8) | bytes[i]);
  value = static_cast<T>(assembled);
  return true;
}

// Compression methods of a local header.
enum ZIPMethod : int16_t {
  ZM_STORED = 0,
  ZM_DEFLATE = 8,
};

// One entry of an archive.
struct ZIPFileData {
  std::string path;       // the name from the header, relative to the destination
  std::string data;       // the entry's bytes, as `method` says
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;
  // How `data` holds the contents: ZM_STORED as they are, ZM_DEFLATE still deflated.
  int16_t method = ZM_STORED;
  // false when the reader refused the contents (after a warning): nothing is written for it.
  bool readable = true;
};

// Reads the next entry. Nothing when the scan is over: at the central directory or the end
// record (a clean end), or at something it cannot go past, which sets `damaged` (after a
// warning naming the archive and, where known, the entry).
std::optional<ZIPFileData> ReadFile(ByteStream& stream, bool& damaged);

// Inflates raw deflate data that must yield exactly `uncompressed_size` bytes. Nothing when the
// stream is damaged, ends early, runs on, or cannot possibly yield that many bytes.
std::optional<std::string> DecompressData(int32_t uncompressed_size, const std::string& compressed);

// Writes one readable, stored (or already inflated) entry below `destination`, creating its
// directories; entries that would leave the destination are refused. Whether it was written.
bool WriteFile(const std::string& destination, const ZIPFileData& entry);

// Extracts every entry of the archive below `destination`; true when the archive was read to
// its central directory and every entry was written (directory entries count as written).
bool ExtractZIPArchive(const std::string& archive, const std::string& destination);

}  // namespace vldhook::Util
