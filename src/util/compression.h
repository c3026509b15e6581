// ZIP extraction for mods that unpack downloaded updates: a reader that walks an archive's
// local file headers front to back over a mapping of the file (asking the central directory
// where they alone do not tell), raw-deflate inflation in bounded chunks straight to the target
// file, and confined writing of the entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vldhook::Util {

// Little-endian reads over one archive file, mapped rather than read: the entries' data are
// views into the mapping, so the archive is never copied whole into memory. It knows how many
// bytes the file holds, so no size field of a hostile archive can make it allocate more.
class ByteStream {
 public:
  // Maps `path` if it is a regular file; good() tells whether that worked.
  explicit ByteStream(const std::string& path);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Mapped, and no read has failed yet.
  bool good() const { return good_; }
  const std::string& path() const { return path_; }
  // Position of the next read, from the start of the file.
  uint64_t offset() const { return offset_; }
  uint64_t remaining() const { return size_ - offset_; }
  uint64_t size() const { return size_; }

  // Reads a little-endian integer of T's width; false (and the stream fails) at the end.
  template <typename T>
  bool readType(T& value);
  // Reads exactly `count` bytes; false, without reading, when the file holds fewer.
  bool readString(uint64_t count, std::string& bytes);
  // Like readString, but `bytes` is a view into the mapping, valid while the stream lives.
  bool readView(uint64_t count, std::string_view& bytes);
  // Steps over exactly `count` bytes; false when the file holds fewer.
  bool skip(uint64_t count);
  // Moves the next read to `offset`; false, without moving, past the end of the file.
  bool seek(uint64_t offset);
  // `count` bytes at `offset` as a view into the mapping, without moving; false when the file
  // holds fewer there.
  bool viewAt(uint64_t offset, uint64_t count, std::string_view& bytes) const;
  // Hands the pages holding `bytes` (a view from readView) back to the system, so that the
  // memory the mapping takes stays bounded while a large archive is worked through. The bytes
  // can still be read; they come from the file again.
  void release(std::string_view bytes) const;
  // release of everything read or skipped since the last call.
  void releaseRead();

 private:
  bool readBytes(char* target, uint64_t count);

  std::string path_;
  const char* data_ = nullptr;  // the mapping; null for an empty file
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  uint64_t released_ = 0;  // everything before it was handed back by releaseRead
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
  std::string_view data;  // the entry's bytes as stored (`method` says how), in the mapping
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;
  int16_t method = ZM_STORED;
  // false when the reader refused the contents (after a warning): nothing is written for it.
  bool readable = true;
};

class CentralDirectory;  // zip_directory.h

// Reads the next entry. Nothing when the scan is over: at the central directory or the end
// record (a clean end), or at something it cannot go past, which sets `damaged` (after a
// warning naming the archive and, where known, the entry). `central` is the same archive's
// directory: asked where the first entry lies when bytes come before it, and for the sizes of
// an entry that leaves them to a data descriptor.
std::optional<ZIPFileData> ReadFile(ByteStream& stream, CentralDirectory& central, bool& damaged);

// Receives the inflated bytes piece by piece; false stops the inflation (a write failed).
using ChunkSink = std::function<bool(const char* bytes, size_t count)>;

enum class InflateResult {
  kDone,        // exactly the declared bytes were produced and the stream ended there
  kDamaged,     // the stream is damaged, ends early, runs on, or cannot yield that many bytes
  kSinkFailed,  // the sink refused a piece
};

// Inflates raw deflate data that must yield exactly `uncompressed_size` bytes, handing the
// output to `sink` in pieces of bounded size. With `source`, the pages of `compressed` (which
// then lies in its mapping) are released as they are consumed.
InflateResult InflateChunks(int32_t uncompressed_size, std::string_view compressed,
                            const ChunkSink& sink, const ByteStream* source = nullptr);

// The whole output of InflateChunks in memory; nothing unless it ends kDone.
std::optional<std::string> DecompressData(int32_t uncompressed_size, std::string_view compressed);

// Writes one readable entry of `archive` below `destination`, creating its directories and
// inflating on the way. Entries that would leave the destination, or pass through a symbolic
// link below it, are refused. A file is written to a temporary beside it and renamed over the
// old one only once complete, so a failure leaves the old file as it was. Whether it was
// written.
bool WriteFile(const std::string& destination, const ZIPFileData& entry, const ByteStream& archive);

// Which entries of an archive to leave out, by their path in the archive.
using EntryFilter = std::function<bool(const std::string& path)>;

// Extracts every entry of the archive below `destination`, except those `skip` (if given)
// names; true when the archive was read to its central directory and every other entry was
// written (directory entries count as written). An entry that would leave the destination
// fails the extraction even when skipped.
bool ExtractZIPArchive(const std::string& archive, const std::string& destination,
                       const EntryFilter& skip = nullptr);

}  // namespace vldhook::Util
