// The test archive builder: local headers, entry data, central directory and end record, with
// real CRC-32 values so that other ZIP tools accept the well-formed archives.
#include "zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace moxtest {

namespace {

// Low byte first, as ZIP requires: 0x031E is written as 1E 03. Bits above the lowest 16 are
// dropped.
void put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// The low half goes first, so 0x04034B50 comes out as 50 4B 03 04, which starts with the letters
// PK.
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

uint32_t crc_of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// CRC-32 and sizes, as the central directory and a data descriptor give them.
void put_sizes(std::string& out, const ZipEntry& entry, const std::string& stored) {
  put32(out, entry.crc.value_or(crc_of(entry.contents)));
  put32(out, entry.compressed_size.value_or(static_cast<uint32_t>(stored.size())));
  put32(out, entry.uncompressed_size.value_or(static_cast<uint32_t>(entry.contents.size())));
}

// The header fields shared by the local and the central record, from the version on; a local
// header leaves the sizes of a descriptor entry as zeros.
void put_common(std::string& out, const ZipEntry& entry, const std::string& stored, bool local) {
  const bool descriptor = entry.descriptor != ZipEntry::Descriptor::kNone;
  put16(out, 20);
  put16(out, entry.flags | (descriptor ? 0x0008 : 0));
  put16(out, entry.method.value_or(entry.deflate ? 8 : 0));
  put32(out, 0x00210000);  // 1980-01-01 00:00
  if (local && descriptor)
    out.append(12, '\0');
  else
    put_sizes(out, entry, stored);
  put16(out, entry.name_length.value_or(static_cast<uint16_t>(entry.name.size())));
  put16(out, static_cast<uint16_t>(entry.extra.size()));
}

std::string descriptor_of(const ZipEntry& entry, const std::string& stored) {
  if (entry.descriptor_bytes) return *entry.descriptor_bytes;
  std::string out;
  if (entry.descriptor == ZipEntry::Descriptor::kNone) return out;
  if (entry.descriptor == ZipEntry::Descriptor::kSigned) put32(out, 0x08074B50);
  put_sizes(out, entry, stored);
  return out;
}

}  // namespace

std::string raw_deflate(const std::string& data) {
  // Negative window bits ask zlib for raw deflate, without the header and checksum that ZIP data
  // must not have.
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can take the
  // whole input. The string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Thrown only after deflateEnd, so the stream's memory is freed on failure too.
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// Contents stays empty, so the values normally derived from it are set by hand: data, crc and
// uncompressed_size. The size is kept in 32 bits.
ZipEntry zeros_entry(const std::string& name, uint64_t size) {
  ZipEntry entry;
  entry.name = name;
  entry.deflate = true;
  entry.uncompressed_size = static_cast<uint32_t>(size);
  static const std::string zeros(1 << 20, '\0');
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buffer[1 << 16];
  uLong crc = crc32(0, nullptr, 0);
  int status = Z_OK;
  uint64_t count = size;
  // A size of 2.5 MiB runs as pieces of 1, 1 and 0.5 MiB, and only the last, which brings count to
  // 0, is sent with Z_FINISH. The test comes at the end so that size 0 still makes one pass and
  // yields a finished, empty stream.
  do {
    const uint64_t piece = std::min<uint64_t>(count, zeros.size());
    count -= piece;
    const auto* bytes = reinterpret_cast<const Bytef*>(zeros.data());
    crc = crc32(crc, bytes, static_cast<uInt>(piece));
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = static_cast<uInt>(piece);
    // A full output buffer means deflate may have more to give, so it is called again. Space left
    // over means this piece has been consumed.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      status = deflate(&stream, count == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (count > 0);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  entry.data = std::move(out);
  entry.crc = static_cast<uint32_t>(crc);
  return entry;
}

ZipWriter& ZipWriter::add(ZipEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipWriter& ZipWriter::prefix(const std::string& bytes, bool counted) {
  prefix_ = bytes;
  prefix_counted_ = counted;
  return *this;
}

ZipWriter& ZipWriter::file(const std::string& name, const std::string& contents, bool deflate) {
  ZipEntry entry;
  entry.name = name;
  entry.contents = contents;
  entry.deflate = deflate;
  return add(std::move(entry));
}

std::string ZipWriter::bytes(bool central) const {
  std::string out = prefix_, directory;
  const size_t uncounted = prefix_counted_ ? 0 : prefix_.size();
  for (const ZipEntry& entry : entries_) {
    const std::string stored =
        entry.data.value_or(entry.deflate ? raw_deflate(entry.contents) : entry.contents);
    const uint32_t offset = static_cast<uint32_t>(out.size() - uncounted);
    put32(out, 0x04034B50);
    put_common(out, entry, stored, true);
    out += entry.name + entry.extra + stored + descriptor_of(entry, stored);

    put32(directory, 0x02014B50);
    put16(directory, 0x031E);  // made by: Unix
    put_common(directory, entry, stored, false);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += entry.name + entry.extra;
  }
  if (!central) return out;
  const uint32_t directory_offset = static_cast<uint32_t>(out.size() - uncounted);
  out += directory;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries_.size()));
  put16(out, static_cast<uint32_t>(entries_.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

void ZipWriter::save(const std::string& path, bool central) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string data = bytes(central);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace moxtest
