// The ZIP reader and writer behind unzip. Every size field is checked against what the file
// really holds before use: a hostile archive can neither crash it nor write outside the target.
#include "compression.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "files.h"
#include "logging.h"
#include "zip_directory.h"

using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

namespace vldhook::Util {

namespace {

constexpr int16_t kFlagEncrypted = 0x0001;
constexpr int16_t kFlagDataDescriptor = 0x0008;

// Deflate cannot expand by more than 258 bytes per two bits of input; a declared size above
// this bound is a lie, refused before any work.
constexpr uint64_t kMaxDeflateRatio = 1032;

// How much of an entry's stored bytes is worked on before its pages are released, and how much
// inflated output is held before it goes to the file: together they bound the memory an entry
// costs, whatever its size.
constexpr size_t kInputWindow = 1u << 20;
constexpr size_t kOutputChunk = 256u << 10;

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

// Steps over the data descriptor after an entry's data, which must repeat what the central
// directory says: with or without its (optional) signature, 32-bit sizes, as streaming writers
// leave it for entries below 4 GiB.
bool skip_descriptor(ByteStream& stream, const CentralRecord& record) {
  for (const uint64_t length : {16u, 12u}) {
    std::string_view bytes;
    if (!stream.viewAt(stream.offset(), length, bytes)) continue;
    if (length == 16 && le_field(bytes, 0, 4) != kZipDescriptor) continue;
    const size_t at = length - 12;
    if (le_field(bytes, at, 4) == record.crc &&
        le_field(bytes, at + 4, 4) == static_cast<uint32_t>(record.compressed_size) &&
        le_field(bytes, at + 8, 4) == static_cast<uint32_t>(record.uncompressed_size))
      return stream.skip(length);
  }
  return false;
}

// The central record giving the sizes of the entry at `offset` named `name`, or null after
// saying why there is none.
const CentralRecord* descriptor_sizes(const ByteStream& stream, CentralDirectory& central,
                                      uint64_t offset, const std::string& name) {
  const CentralRecord* record = central.record_at(offset);
  std::string why = central.problem();
  if (why.empty() && !record) why = "it has no record of this entry";
  if (record && record->name != name)
    why = "it names " + std::string(record->name) + " at this offset";
  if (why.empty()) return record;
  warn_archive(stream, name,
               "sizes kept in a data descriptor after the data, and the central directory cannot "
               "give them: " + why + "; the rest of the archive is not read");
  return nullptr;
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
  entry.data = {};
}

// Why an entry path must not be written, or null. A zero byte would cut the name short when it
// reaches the system, naming another file than the archive does. Backslashes count as
// separators for "..", as archives made on other systems use them.
const char* refusal_of(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "the name holds a zero byte";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return "the path leaves the destination";
    if (end == std::string::npos) return nullptr;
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

// `link` is the part of the entry path, from the destination on, that ends at the link.
bool refuse_link(const ByteStream& archive, const std::string& entry, const std::string& link,
                 const std::string& full_path) {
  warn_archive(archive, entry, "the path passes through the symbolic link " + link +
                                   " below the destination; not written");
  return fail_extract(full_path);
}

// Owns one inflate stream.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&stream_, -15) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

// A stored entry's bytes to the sink, window by window, each released once written.
bool copy_stored(std::string_view data, const ChunkSink& sink, const ByteStream& source) {
  for (size_t done = 0; done < data.size();) {
    const std::string_view window = data.substr(done, kInputWindow);
    if (!sink(window.data(), window.size())) return false;
    source.release(window);
    done += window.size();
  }
  return true;
}

// The deflated or stored contents of `entry` into `fd`; 0 or an errno. Damaged deflate data
// is warned about here, where it is known; its errno only tells the caller the write failed.
int write_contents(int fd, const ZIPFileData& entry, const ByteStream& archive) {
  const ChunkSink sink = [fd](const char* bytes, size_t count) {
    return WriteAll(fd, bytes, count) == 0;
  };
  if (entry.method != ZM_DEFLATE) return copy_stored(entry.data, sink, archive) ? 0 : EIO;
  const InflateResult result = InflateChunks(entry.uncompressed_size, entry.data, sink, &archive);
  if (result == InflateResult::kDamaged) {
    warn_archive(archive, entry.path,
                 "deflate data is damaged or does not yield exactly " +
                     std::to_string(entry.uncompressed_size) + " bytes");
  }
  return result == InflateResult::kDone ? 0 : EIO;
}

// Writes the entry's contents as the file `name` of `directory`, replacing the old file only
// once they are complete.
bool write_entry_file(int directory, const std::string& name, const std::string& shown,
                      const ZIPFileData& entry, const ByteStream& archive,
                      const std::string& full_path) {
  const ReplaceOutcome outcome = ReplaceFileAt(
      directory, name, ".unzip-", [&](int fd) { return write_contents(fd, entry, archive); });
  if (outcome.is_link) return refuse_link(archive, entry.path, shown, full_path);
  if (outcome.no_temporary) {
    warn_archive(archive, entry.path,
                 "cannot create a temporary file beside " + full_path + ": " +
                     std::strerror(outcome.error));
  }
  return outcome.error == 0 || fail_extract(full_path);
}

}  // namespace

ByteStream::ByteStream(const std::string& path) : path_(path) {
  // Only a regular file: a named pipe would block the game thread in open (hence O_NONBLOCK
  // until fstat has said what it is), a directory has no meaningful size.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  size_ = static_cast<uint64_t>(info.st_size);
  if (size_ > 0) {
    void* mapping = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (mapping == MAP_FAILED) {
      size_ = 0;
      return;
    }
    madvise(mapping, size_, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(mapping);
  }
  good_ = true;
}

ByteStream::~ByteStream() {
  if (data_) munmap(const_cast<char*>(data_), size_);
}

bool ByteStream::readBytes(char* target, uint64_t count) {
  if (!good_ || count > remaining()) {
    good_ = false;
    return false;
  }
  if (count > 0) std::memcpy(target, data_ + offset_, count);
  offset_ += count;
  return true;
}

bool ByteStream::readString(uint64_t count, std::string& bytes) {
  if (!good_ || count > remaining()) return false;
  bytes.assign(data_ ? data_ + offset_ : "", static_cast<size_t>(count));
  offset_ += count;
  return true;
}

bool ByteStream::readView(uint64_t count, std::string_view& bytes) {
  if (!good_ || count > remaining()) return false;
  bytes = count == 0 ? std::string_view() : std::string_view(data_ + offset_, count);
  offset_ += count;
  return true;
}

bool ByteStream::skip(uint64_t count) {
  if (!good_ || count > remaining()) return false;
  offset_ += count;
  return true;
}

bool ByteStream::seek(uint64_t offset) {
  if (!good_ || offset > size_) return false;
  offset_ = offset;
  return true;
}

bool ByteStream::viewAt(uint64_t offset, uint64_t count, std::string_view& bytes) const {
  if (!good_ || offset > size_ || count > size_ - offset) return false;
  bytes = count == 0 ? std::string_view() : std::string_view(data_ + offset, count);
  return true;
}

void ByteStream::release(std::string_view bytes) const {
  if (!data_ || bytes.empty() || bytes.data() < data_ ||
      bytes.data() + bytes.size() > data_ + size_)
    return;
  // Pages of a private read-only file mapping: dropping one loses nothing, so the pages the
  // range only touches go too (they are read again from the file when needed).
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(bytes.data()) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size();
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ByteStream::releaseRead() {
  if (offset_ <= released_) return;
  release(std::string_view(data_ + released_, offset_ - released_));
  released_ = offset_;
}

std::optional<ZIPFileData> ReadFile(ByteStream& stream, CentralDirectory& central, bool& damaged) {
  uint64_t start = stream.offset();
  uint32_t signature = 0;
  if (!stream.readType(signature)) {
    warn_archive(stream, "", "ends without its central directory at offset " +
                                 std::to_string(start) + " (truncated?)");
    return damaged_end(damaged);
  }
  // Bytes in front of the archive (a self-extractor's program, a prefix): the end record says
  // where the entries begin.
  if (start == 0 && signature != kZipLocalHeader && signature != kZipCentralHeader &&
      signature != kZipEndRecord && central.problem().empty() && central.first_entry() > 0) {
    start = central.first_entry();
    if (!stream.seek(start) || !stream.readType(signature)) signature = 0;
  }
  const std::string where = " at offset " + std::to_string(start);
  if (signature == kZipCentralHeader || signature == kZipEndRecord) return std::nullopt;
  if (signature != kZipLocalHeader) {
    const bool unusable_end =
        start == 0 && central.has_end_record() && !central.problem().empty();
    warn_archive(stream, "", "no ZIP entry header" + where +
                                 (unusable_end ? ", and the end record cannot say where the "
                                                 "entries start: " + central.problem()
                                               : std::string()));
    return damaged_end(damaged);
  }
  LocalHeader header;
  if (!read_header(stream, header)) {
    warn_archive(stream, "", "entry header" + where + " is cut short");
    return damaged_end(damaged);
  }
  if (header.name_length < 0 || header.extra_length < 0) {
    warn_archive(stream, "",
                 "entry" + where + " has a name or extra field longer than 32767 bytes");
    return damaged_end(damaged);
  }
  ZIPFileData entry;
  if (!stream.readString(static_cast<uint64_t>(header.name_length), entry.path)) {
    warn_archive(stream, "", "entry name" + where + " runs past the end of the file");
    return damaged_end(damaged);
  }
  // With a data descriptor the header's sizes are placeholders: the central directory has the
  // real ones, without which neither this entry's data nor the next entry can be found.
  const CentralRecord* record = nullptr;
  if (header.flags & kFlagDataDescriptor) {
    record = descriptor_sizes(stream, central, start, entry.path);
    if (!record) return damaged_end(damaged);
    header.compressed_size = record->compressed_size;
    header.uncompressed_size = record->uncompressed_size;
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
      !stream.readView(static_cast<uint64_t>(header.compressed_size), entry.data)) {
    warn_archive(stream, entry.path, "data runs past the end of the file");
    return damaged_end(damaged);
  }
  if (record && !skip_descriptor(stream, *record)) {
    warn_archive(stream, entry.path,
                 "the data descriptor after the data does not match the central directory; the "
                 "rest of the archive is not read");
    return damaged_end(damaged);
  }
  refuse_contents(stream, entry, header.flags);
  return entry;
}

InflateResult InflateChunks(int32_t uncompressed_size, std::string_view compressed,
                            const ChunkSink& sink, const ByteStream* source) {
  if (uncompressed_size < 0 ||
      static_cast<uint64_t>(uncompressed_size) > compressed.size() * kMaxDeflateRatio)
    return InflateResult::kDamaged;
  Inflater inflater;
  z_stream& stream = inflater.stream();
  const uint64_t target = static_cast<uint64_t>(uncompressed_size);
  uint64_t produced = 0;
  size_t fed = 0;  // bytes of `compressed` handed to zlib so far
  size_t window_start = 0;
  const std::unique_ptr<char[]> chunk(new char[kOutputChunk]);
  for (;;) {
    // The input goes in by windows (avail_in is 32 bits wide), each released once consumed.
    if (stream.avail_in == 0 && fed < compressed.size()) {
      if (source) source->release(compressed.substr(window_start, fed - window_start));
      window_start = fed;
      const size_t window = std::min(kInputWindow, compressed.size() - fed);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
      stream.avail_in = static_cast<uInt>(window);
      fed += window;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk.get());
    stream.avail_out = static_cast<uInt>(kOutputChunk);
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t got = kOutputChunk - stream.avail_out;
    // Not a byte beyond the declared size: the stream would run on past it.
    if (got > target - produced) return InflateResult::kDamaged;
    if (got > 0 && !sink(chunk.get(), got)) return InflateResult::kSinkFailed;
    produced += got;
    if (status == Z_STREAM_END)
      return produced == target ? InflateResult::kDone : InflateResult::kDamaged;
    // Z_BUF_ERROR with a whole chunk of room means the input ended before the stream did.
    if (status != Z_OK) return InflateResult::kDamaged;
  }
}

std::optional<std::string> DecompressData(int32_t uncompressed_size, std::string_view compressed) {
  // Grows with what the stream really yields, never straight to the declared size.
  std::string contents;
  const ChunkSink keep = [&contents](const char* bytes, size_t count) {
    contents.append(bytes, count);
    return true;
  };
  if (InflateChunks(uncompressed_size, compressed, keep) != InflateResult::kDone)
    return std::nullopt;
  return contents;
}

bool WriteFile(const std::string& destination, const ZIPFileData& entry,
               const ByteStream& archive) {
  const std::string full_path = destination + "/" + entry.path;
  if (!entry.readable || refusal_of(entry.path)) return fail_extract(full_path);
  const size_t slash = entry.path.rfind('/');
  const std::vector<std::string> directories =
      SplitString(slash == std::string::npos ? std::string() : entry.path.substr(0, slash), '/');
  const ConfinedDirectory directory = OpenConfinedDirectory(destination, directories);
  if (!directory.link.empty()) return refuse_link(archive, entry.path, directory.link, full_path);
  if (!directory.fd.valid()) return fail_extract(full_path);
  if (is_directory_entry(full_path)) return true;
  const std::string name = entry.path.substr(slash + 1);
  std::string shown;
  for (const std::string& component : directories) shown += component + "/";
  const bool written = write_entry_file(directory.fd.get(), name, shown + name, entry, archive,
                                        full_path);
  archive.release(entry.data);
  return written;
}

bool ExtractZIPArchive(const std::string& archive, const std::string& destination,
                       const EntryFilter& skip) {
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
    // Headers and names only: the entries' data stay in the mapping until they are written.
    bool damaged = false;
    CentralDirectory central(stream);
    while (std::optional<ZIPFileData> entry = ReadFile(stream, central, damaged)) {
      entries.push_back(std::move(*entry));
      // Each header read maps the pages around it too, which add up to most of the archive.
      stream.releaseRead();
    }
    result = !damaged;
  }
  VLD_LOG(LT_LOG, "Extracting " << archive << " to " << destination);
  for (ZIPFileData& entry : entries) {
    if (const char* refusal = entry.readable ? refusal_of(entry.path) : nullptr) {
      warn_archive(archive, entry.path, std::string(refusal) + "; not written");
      entry.readable = false;
    }
    // Checked after the refusal: an archive with an entry that climbs out is refused whole,
    // whatever the entry is called.
    if (entry.readable && skip && skip(entry.path)) continue;
    result = WriteFile(destination, entry, stream) && result;
  }
  return result;
}

}  // namespace vldhook::Util
