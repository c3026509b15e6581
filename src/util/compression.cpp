// The ZIP reader and writer behind unzip. Every size field is checked against what the file
// really holds before use: a hostile archive can neither crash it nor write outside the target.
#include "compression.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "files.h"
#include "logging.h"

using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

namespace vldhook::Util {

namespace {

constexpr int32_t kLocalHeader = 0x04034B50;
constexpr int32_t kCentralHeader = 0x02014B50;
constexpr int32_t kEndRecord = 0x06054B50;

constexpr int16_t kFlagEncrypted = 0x0001;
constexpr int16_t kFlagDataDescriptor = 0x0008;

// Deflate cannot expand by more than 258 bytes per two bits of input; a declared size above
// this bound is a lie that would otherwise size the output buffer.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The fixed fields of a local header after its signature, as read.
struct LocalHeader {
  int16_t flags = 0;
  int16_t method = 0;
  int32_t compressed_size = 0;
  int32_t uncompressed_size = 0;
  int16_t name_length = 0;
  int16_t extra_length = 0;
};

bool read_header(ByteStream& stream, LocalHeader& header) {
  int16_t version = 0;
  int32_t skipped = 0;
  return stream.readType(version) && stream.readType(header.flags) &&
         stream.readType(header.method) && stream.readType(skipped) /* time and date */ &&
         stream.readType(skipped) /* CRC-32, never verified */ &&
         stream.readType(header.compressed_size) && stream.readType(header.uncompressed_size) &&
         stream.readType(header.name_length) && stream.readType(header.extra_length);
}

// Ends the scan of a damaged archive.
std::optional<ZIPFileData> damaged_end(bool& damaged) {
  damaged = true;
  return std::nullopt;
}

// The warning for a refused entry or archive; `entry` may be empty when no name is known yet.
void warn_archive(const std::string& archive, const std::string& entry, const std::string& why) {
  if (entry.empty())
    VLD_LOG(LT_WARN, "ZIP archive " << archive << ": " << why);
  else
    VLD_LOG(LT_WARN, "ZIP archive " << archive << ", entry " << entry << ": " << why);
}

void warn_archive(const ByteStream& stream, const std::string& entry, const std::string& why) {
  warn_archive(stream.path(), entry, why);
}

// Refuses what the reader does not support but can step over; the entry still counts.
void refuse_contents(const ByteStream& stream, ZIPFileData& entry, int16_t flags) {
  if (flags & kFlagEncrypted) {
    warn_archive(stream, entry.path, "encrypted entries are not supported");
  } else if (entry.method == ZM_STORED && entry.compressed_size != entry.uncompressed_size) {
    warn_archive(stream, entry.path, "stored entry declares " +
                                         std::to_string(entry.uncompressed_size) +
                                         " bytes but holds " +
                                         std::to_string(entry.compressed_size));
  } else if (entry.method != ZM_STORED && entry.method != ZM_DEFLATE) {
    warn_archive(stream, entry.path,
                 "compression method " + std::to_string(entry.method) + " is not supported");
  } else {
    return;
  }
  entry.readable = false;
  entry.data.clear();
  entry.data.shrink_to_fit();
}

// Whether no component of an entry path is "..", and it has no zero byte that would cut the
// name short when it reaches the system. Backslashes count as separators too, as archives made
// on other systems use them.
bool stays_inside(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool is_directory_entry(const std::string& full_path) {
  return !full_path.empty() && (full_path.back() == '/' || full_path.back() == '\\');
}

bool fail_extract(const std::string& full_path) {
  VLD_LOG(LT_WARN, "Failed to extract file: " << full_path);
  return false;
}

// Replaces a deflated entry's data by its contents, or marks it unreadable.
void inflate_entry(const std::string& archive, ZIPFileData& entry) {
  std::optional<std::string> contents = DecompressData(entry.uncompressed_size, entry.data);
  if (contents) {
    entry.data = std::move(*contents);
    entry.method = ZM_STORED;
    return;
  }
  warn_archive(archive, entry.path,
               "deflate data is damaged or does not yield exactly " +
                   std::to_string(entry.uncompressed_size) + " bytes");
  entry.readable = false;
  entry.data.clear();
}

// Owns one inflate stream.
class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&stream_, -15) == Z_OK; }
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ready() const { return ready_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

// The first output buffer: deflate data of mods rarely expands more than fourfold.
size_t first_buffer(const std::string& compressed) {
  return std::max<size_t>(64 * 1024, compressed.size() * 4);
}

// The output is full at the declared size: only the end of the stream may follow, no byte more.
std::optional<std::string> finish_at_target(z_stream& stream, std::string contents) {
  unsigned char spare = 0;
  stream.next_out = &spare;
  stream.avail_out = 1;
  if (inflate(&stream, Z_FINISH) != Z_STREAM_END || stream.total_out != contents.size())
    return std::nullopt;
  return contents;
}

}  // namespace

ByteStream::ByteStream(const std::string& path) : path_(path) {
  // Only a regular file: a named pipe would block the game thread in open, a directory has
  // no meaningful size.
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  file_.open(path, std::ios::in | std::ios::binary);
  if (!file_) return;
  size_ = static_cast<uint64_t>(info.st_size);
  good_ = true;
}

bool ByteStream::readBytes(char* target, uint64_t count) {
  if (!good_ || count > remaining()) {
    good_ = false;
    return false;
  }
  file_.read(target, static_cast<std::streamsize>(count));
  if (static_cast<uint64_t>(file_.gcount()) != count) {
    good_ = false;
    return false;
  }
  offset_ += count;
  return true;
}

bool ByteStream::readString(uint64_t count, std::string& bytes) {
  if (!good_ || count > remaining()) return false;
  bytes.assign(static_cast<size_t>(count), '\0');
  return count == 0 || readBytes(&bytes[0], count);
}

bool ByteStream::skip(uint64_t count) {
  if (!good_ || count > remaining()) return false;
  file_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
  if (!file_) {
    good_ = false;
    return false;
  }
  offset_ += count;
  return true;
}

std::optional<ZIPFileData> ReadFile(ByteStream& stream, bool& damaged) {
  const uint64_t start = stream.offset();
  const std::string where = " at offset " + std::to_string(start);
  int32_t signature = 0;
  if (!stream.readType(signature)) {
    warn_archive(stream, "", "ends without its central directory" + where + " (truncated?)");
    return damaged_end(damaged);
  }
  if (signature == kCentralHeader || signature == kEndRecord) return std::nullopt;
  if (signature != kLocalHeader) {
    warn_archive(stream, "", "no ZIP entry header" + where);
    return damaged_end(damaged);
  }
  LocalHeader header;
  if (!read_header(stream, header)) {
    warn_archive(stream, "", "entry header" + where + " is cut short");
    return damaged_end(damaged);
  }
  if (header.name_length < 0 || header.extra_length < 0) {
    warn_archive(stream, "", "entry" + where + " has a name or extra field longer than 32767 bytes");
    return damaged_end(damaged);
  }
  ZIPFileData entry;
  if (!stream.readString(static_cast<uint64_t>(header.name_length), entry.path)) {
    warn_archive(stream, "", "entry name" + where + " runs past the end of the file");
    return damaged_end(damaged);
  }
  // With a data descriptor the header's sizes are placeholders: where the next entry starts is
  // unknown, so the scan cannot go on.
  if (header.flags & kFlagDataDescriptor) {
    warn_archive(stream, entry.path,
                 "sizes kept in a data descriptor after the data are not supported "
                 "(archive written as a stream?); the rest of the archive is not read");
    return damaged_end(damaged);
  }
  if (header.compressed_size < 0 || header.uncompressed_size < 0) {
    warn_archive(stream, entry.path,
                 "sizes of 2 GiB or more (or ZIP64 sizes) are not supported; the rest of the "
                 "archive is not read");
    return damaged_end(damaged);
  }
  entry.compressed_size = header.compressed_size;
  entry.uncompressed_size = header.uncompressed_size;
  entry.method = header.method;
  if (!stream.skip(static_cast<uint64_t>(header.extra_length)) ||
      !stream.readString(static_cast<uint64_t>(header.compressed_size), entry.data)) {
    warn_archive(stream, entry.path, "data runs past the end of the file");
    return damaged_end(damaged);
  }
  refuse_contents(stream, entry, header.flags);
  return entry;
}

std::optional<std::string> DecompressData(int32_t uncompressed_size,
                                          const std::string& compressed) {
  if (uncompressed_size < 0 ||
      static_cast<uint64_t>(uncompressed_size) > compressed.size() * kMaxDeflateRatio ||
      compressed.size() > UINT32_MAX)
    return std::nullopt;
  Inflater inflater;
  if (!inflater.ready()) return std::nullopt;
  z_stream& stream = inflater.stream();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  // The buffer grows with what the stream really yields, never straight to the declared size:
  // a few bytes of deflate data declaring 2 GiB must not cost 2 GiB.
  const size_t target = static_cast<size_t>(uncompressed_size);
  std::string contents;
  for (;;) {
    if (stream.total_out == contents.size()) {
      if (contents.size() == target) return finish_at_target(stream, std::move(contents));
      contents.resize(std::min(target, std::max(contents.size() * 2, first_buffer(compressed))));
    }
    stream.next_out = reinterpret_cast<Bytef*>(&contents[stream.total_out]);
    stream.avail_out = static_cast<uInt>(contents.size() - stream.total_out);
    const int status = inflate(&stream, Z_FINISH);
    if (status == Z_STREAM_END) {
      if (stream.total_out != target) return std::nullopt;
      return contents;
    }
    // Z_BUF_ERROR with output room left means the input ended before the stream did.
    if ((status != Z_OK && status != Z_BUF_ERROR) || stream.avail_out != 0) return std::nullopt;
  }
}

bool WriteFile(const std::string& destination, const ZIPFileData& entry) {
  const std::string full_path = destination + "/" + entry.path;
  if (!entry.readable || entry.method != ZM_STORED || !stays_inside(entry.path))
    return fail_extract(full_path);
  EnsurePathWritable(full_path);
  if (is_directory_entry(full_path)) return true;
  std::ofstream out(full_path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out) return fail_extract(full_path);
  out.write(entry.data.data(), static_cast<std::streamsize>(entry.data.size()));
  out.close();
  // A full disk shows only here; the mod must not be told the file is there.
  if (!out) return fail_extract(full_path);
  return true;
}

bool ExtractZIPArchive(const std::string& archive, const std::string& destination) {
  ByteStream stream(archive);
  bool result = true;
  std::vector<ZIPFileData> entries;
  if (destination.empty()) {
    // An empty destination would put every entry at the file-system root.
    warn_archive(stream, "", "no destination directory given");
    result = false;
  } else if (!stream.good()) {
    warn_archive(stream, "", "cannot be opened as a file");
    result = false;
  } else {
    bool damaged = false;
    while (std::optional<ZIPFileData> entry = ReadFile(stream, damaged))
      entries.push_back(std::move(*entry));
    result = !damaged;
  }
  VLD_LOG(LT_LOG, "Extracting " << archive << " to " << destination);
  for (ZIPFileData& entry : entries) {
    // Inflated one at a time and released once written, so only one entry's contents are
    // held beside the archive's bytes.
    if (entry.readable && !stays_inside(entry.path)) {
      warn_archive(archive, entry.path, "the path leaves the destination; not written");
      entry.readable = false;
    }
    if (entry.readable && entry.method == ZM_DEFLATE) inflate_entry(archive, entry);
    result = WriteFile(destination, entry) && result;
    entry.data = std::string();
  }
  return result;
}

}  // namespace vldhook::Util
