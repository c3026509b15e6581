// Fuzz target of ZIP extraction: the input is written as an archive and extracted through
// ExtractZIPArchive into a folder deep inside a scratch tree that holds a folder outside the
// destination and symbolic links to it from inside. The oracle: nothing outside the
// destination changes (no path escapes, no link followed), and an extraction that reports
// success wrote every plainly named entry with its contents (entries found as the format lays
// them out, bytes in front of the archive and sizes in data descriptors included).
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/compression.h"

namespace fs = std::filesystem;

namespace {

// Deep enough that an escape by ".." components lands in a watched folder, up to this many.
constexpr int kDepth = 12;

struct Layout {
  std::string top;      // everything below it is watched
  std::string archive;  // outside the watched tree
  std::string base;     // kDepth folders below top
  std::string dest;     // base/dest
  std::string outside;  // base/outside, beside the destination
};

const Layout& layout() {
  static const Layout paths = [] {
    Layout l;
    l.top = moxfuzz::scratch() + "/zip";
    l.archive = moxfuzz::scratch() + "/archive.zip";
    l.base = l.top;
    for (int i = 0; i < kDepth; ++i) l.base += "/l" + std::to_string(i);
    l.dest = l.base + "/dest";
    l.outside = l.base + "/outside";
    return l;
  }();
  return paths;
}

// Type, and contents or link target, of every entry below `root`, skipping `skip`.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root, const std::string& skip) {
  Snapshot shot;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      shot[path] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      shot[path] = "file:" + moxfuzz::read_file(path);
    } else if (fs::is_directory(status)) {
      shot[path] = "dir";
    } else {
      shot[path] = "other";
    }
  }
  return shot;
}

void reset_tree() {
  const Layout& l = layout();
  moxfuzz::fresh_folder(l.dest);
  fs::create_directories(l.dest + "/sub");
  fs::create_symlink("../outside", l.dest + "/to_outside");
  fs::create_symlink("../outside/keep.txt", l.dest + "/to_file");
  fs::create_symlink("../../outside", l.dest + "/sub/up");
}

const Snapshot& watched() {
  static const Snapshot before = [] {
    const Layout& l = layout();
    moxfuzz::fresh_folder(l.top);
    fs::create_directories(l.outside);
    moxfuzz::write_file(l.outside + "/keep.txt", "kept");
    reset_tree();
    return snapshot(l.top, l.dest);
  }();
  return before;
}

struct Entry {
  std::string name;
  std::optional<std::string> contents;  // known only for stored and deflated entries
};

uint32_t le(const uint8_t* p, int width) {
  uint32_t value = 0;
  for (int i = width; i-- > 0;) value = value << 8 | p[i];
  return value;
}

std::optional<std::string> inflate_raw(const uint8_t* data, size_t size, uint32_t expected) {
  if (expected > (1u << 20)) return std::nullopt;
  std::string out(expected, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = expected;
  const int status = inflate(&stream, Z_FINISH);
  const bool whole = status == Z_STREAM_END && stream.avail_out == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// What the central directory says of the entry whose local header lies at an offset.
struct Central {
  uint32_t crc = 0, compressed = 0, uncompressed = 0;
  std::string name;
};

struct Directory {
  bool usable = false;
  size_t first = 0;  // where the first local header lies
  std::map<size_t, Central> records;
};

bool is_signature(uint32_t value) {
  return value == 0x04034b50 || value == 0x02014b50 || value == 0x06054b50;
}

// The central directory as the format lays it out: found from the last end record whose comment
// reaches the end of the file, its offsets moved by whatever lies in front of the archive.
// Single-file, non-ZIP64 archives only, as the reader supports.
Directory directory_of(const uint8_t* data, size_t size) {
  Directory d;
  if (size < 22) return d;
  const size_t lowest = size > 22 + 0xFFFF ? size - 22 - 0xFFFF : 0;
  size_t end = size;
  for (size_t at = size - 22 + 1; at-- > lowest;) {
    if (le(data + at, 4) == 0x06054b50 && at + 22 + le(data + at + 20, 2) == size) {
      end = at;
      break;
    }
  }
  if (end == size || (end >= 20 && le(data + end - 20, 4) == 0x07064b50)) return d;
  if (le(data + end + 4, 2) != 0 || le(data + end + 6, 2) != 0 ||
      le(data + end + 8, 2) != le(data + end + 10, 2))
    return d;
  const size_t count = le(data + end + 10, 2);
  const size_t length = le(data + end + 12, 4), offset = le(data + end + 16, 4);
  if (length > end || offset > end - length) return d;
  const size_t start = end - length, bias = start - offset;
  d.first = start;
  for (size_t i = 0, at = start; i < count; ++i) {
    if (end - at < 46 || le(data + at, 4) != 0x02014b50) return Directory{};
    const size_t name_length = le(data + at + 28, 2);
    const size_t variable = name_length + le(data + at + 30, 2) + le(data + at + 32, 2);
    const size_t local = le(data + at + 42, 4) + bias;
    if (end - at - 46 < variable || local >= start) return Directory{};
    Central record{le(data + at + 16, 4), le(data + at + 20, 4), le(data + at + 24, 4),
                   std::string(reinterpret_cast<const char*>(data + at + 46), name_length)};
    d.first = std::min(d.first, local);
    d.records.emplace(local, std::move(record));
    at += 46 + variable;
  }
  d.usable = true;
  return d;
}

// Length of the data descriptor at `at` that repeats `record` (with or without its signature),
// or 0 when there is none.
size_t descriptor_length(const uint8_t* data, size_t size, size_t at, const Central& record) {
  auto repeats = [&](size_t from) {
    return le(data + from, 4) == record.crc && le(data + from + 4, 4) == record.compressed &&
           le(data + from + 8, 4) == record.uncompressed;
  };
  if (size - at >= 16 && le(data + at, 4) == 0x08074b50 && repeats(at + 4)) return 16;
  if (size - at >= 12 && repeats(at)) return 12;
  return 0;
}

// The local entries as the format lays them out, read independently of the code under test:
// from the first local header (found through the central directory when other bytes come
// first), an entry with flag 8 taking its sizes from its central record.
std::vector<Entry> local_entries(const uint8_t* data, size_t size) {
  std::vector<Entry> entries;
  const Directory directory = directory_of(data, size);
  size_t at = 0;
  if (size >= 4 && !is_signature(le(data, 4)) && directory.usable) at = directory.first;
  while (size - at >= 30 && le(data + at, 4) == 0x04034b50) {
    const bool descriptor = le(data + at + 6, 2) & 0x0008;
    const uint32_t method = le(data + at + 8, 2);
    uint32_t compressed = le(data + at + 18, 4);
    uint32_t uncompressed = le(data + at + 22, 4);
    const uint32_t name_length = le(data + at + 26, 2);
    const uint32_t extra_length = le(data + at + 28, 2);
    const size_t start = at + 30 + name_length + extra_length;
    if (start > size) break;
    Entry entry;
    entry.name.assign(reinterpret_cast<const char*>(data + at + 30), name_length);
    const Central* record = nullptr;
    if (descriptor) {
      const auto found = directory.records.find(at);
      if (found == directory.records.end() || found->second.name != entry.name) {
        entries.push_back(entry);
        break;
      }
      record = &found->second;
      compressed = record->compressed;
      uncompressed = record->uncompressed;
    }
    if (compressed > size - start) {
      entries.push_back(entry);
      break;
    }
    if (method == 0 && compressed == uncompressed)
      entry.contents.emplace(reinterpret_cast<const char*>(data + start), compressed);
    if (method == 8) entry.contents = inflate_raw(data + start, compressed, uncompressed);
    entries.push_back(entry);
    at = start + compressed;
    if (record) {
      const size_t length = descriptor_length(data, size, at, *record);
      if (length == 0) break;
      at += length;
    }
  }
  return entries;
}

// A relative name of ordinary components only: where it lands is plain.
bool plain_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
        return false;
    if (part.rfind("to_", 0) == 0 || part == "up") return false;  // the fixture's links
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool exists_unfollowed(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  watched();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Layout& l = layout();
  const Snapshot& before = watched();
  reset_tree();
  moxfuzz::write_file(l.archive, std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<Entry> entries = local_entries(data, size);
  // Escapes deeper than the watched tree: where a naive join of each name would land.
  std::vector<std::string> far_targets;
  for (const Entry& entry : entries) {
    if (entry.name.find('\0') != std::string::npos) continue;
    const fs::path target = fs::path(l.dest + "/" + entry.name).lexically_normal();
    const std::string text = target.string();
    if (text.rfind(l.top + "/", 0) != 0 && !exists_unfollowed(text)) far_targets.push_back(text);
  }

  const bool extracted = vldhook::Util::ExtractZIPArchive(l.archive, l.dest);

  if (snapshot(l.top, l.dest) != before) moxfuzz::fail("a file outside the destination changed");
  for (const std::string& target : far_targets)
    if (exists_unfollowed(target)) moxfuzz::fail("an entry escaped to " + target);
  if (extracted) {
    std::map<std::string, const Entry*> last;
    for (const Entry& entry : entries) last[entry.name] = &entry;
    for (const auto& [name, entry] : last) {
      if (!plain_name(name) || !entry->contents) continue;
      // A later entry may have made this name a folder's path; then it cannot be a file.
      const std::string path = l.dest + "/" + name;
      if (fs::is_directory(fs::symlink_status(path))) continue;
      if (moxfuzz::read_file(path) != *entry->contents)
        moxfuzz::fail("extraction reported success but " + name + " does not hold its entry");
    }
  }
  return 0;
}
