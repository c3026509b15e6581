// Maps the host executable and finds symbols in its .symtab by name. The host is a
// fixed-address executable, so a symbol's link-time value is its run-time address.
//
// A game's .symtab has hundreds of thousands of entries, and the loader needs about 130 of
// them: init() finds all of those in one walk and keeps the first entry of each, so their
// lookups cost no walk at all. Any other name still gets its own linear walk.
#include "elf_utils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "host_symbols.h"
#include "obrix/lua_api.h"
#include "mox_assert.h"
#include "util/team.h"

namespace mox::elf_utils {

namespace {

// Offsets of the ELF64 fields the lookup reads; nothing else of the file is trusted or checked.
constexpr size_t kShoff = 40, kShnum = 60, kShstrndx = 62, kSectionHeaderSize = 64;
constexpr size_t kShName = 0, kShOffset = 24, kShSize = 32, kShEntsize = 56;
constexpr size_t kStName = 0, kStValue = 8;

// The Lua API's names; with host_symbols::kAll, every host name the loader resolves. A name
// missing from both still resolves, by a walk of its own.
#define MOX_LUA_NAME(ret, name, params, args) #name,
constexpr const char* kLuaApiNames[] = {MOX_LUA_API(MOX_LUA_NAME)};
#undef MOX_LUA_NAME

template <typename T>
T field(const char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The executable, mapped read-only: only the pages the lookups touch are ever read.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { reset(); }

  bool map(const char* path) {
    reset();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    void* data = MAP_FAILED;
    if (fstat(fd, &status) == 0 && status.st_size > 0)
      data = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);  // the mapping keeps the file
    if (data == MAP_FAILED) return false;
    data_ = static_cast<const char*>(data);
    size_ = static_cast<size_t>(status.st_size);
    return true;
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void reset() {
    if (data_) munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }

  const char* data_ = nullptr;
  size_t size_ = 0;
};

MappedFile ownElf;
const char* hostElfHeader = nullptr;
const char* hostSymtabHeader = nullptr;
const char* hostStrtabHeader = nullptr;

// A name's first 16 bytes, zero from its terminating NUL on: a cheap key that tells almost
// every .symtab name apart from the wanted ones before any string comparison.
struct Prefix {
  uint64_t low = 0, high = 0;
  bool operator==(const Prefix& other) const { return low == other.low && high == other.high; }
};

// Bytes from the first zero byte of `word` on are cleared. The classic test may also flag a
// 0x01 byte after a zero, but never one before the first zero, which is all that is used.
[[gnu::always_inline]] inline uint64_t clear_from_nul(uint64_t word, bool& ended) {
  const uint64_t zeros = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
  if (zeros == 0) return word;
  ended = true;
  const unsigned bytes = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;
  return bytes == 0 ? 0 : word & (~0ULL >> (64 - 8 * bytes));
}

// For a name with at least 16 readable bytes (its own and whatever follows it).
[[gnu::always_inline]] inline Prefix prefix_of_padded(const char* name) {
  Prefix prefix;
  bool ended = false;
  prefix.low = clear_from_nul(field<uint64_t>(name, 0), ended);
  if (!ended) prefix.high = clear_from_nul(field<uint64_t>(name, 8), ended);
  return prefix;
}

// For any NUL-terminated name: reads no byte past its end.
Prefix prefix_of(const char* name) {
  char bytes[16] = {};
  for (size_t i = 0; i < sizeof bytes && name[i] != '\0'; ++i) bytes[i] = name[i];
  return prefix_of_padded(bytes);
}

size_t slot_of(const Prefix& prefix, size_t mask) {
  const uint64_t mixed = (prefix.low ^ (prefix.high * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<size_t>(mixed >> 40) & mask;
}

// The wanted names, open-addressed by prefix. Names that share a prefix are chained; a
// name's result is the first entry of the table that carries it (or none).
class WantedNames {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  void reset(const std::vector<const char*>& names) {
    names_ = names;
    size_t slots = 16;
    while (slots < 4 * names_.size()) slots *= 2;
    mask_ = slots - 1;
    slots_.assign(slots, Slot{});
    next_.assign(names_.size(), kNone);
    first_.assign(names_.size(), nullptr);
    distinct_ = 0;
    for (uint32_t i = 0; i < names_.size(); ++i) {
      if (lookup(names_[i]) != kNone) continue;  // listed twice: the first one stands
      const Prefix prefix = prefix_of(names_[i]);
      Slot& slot = slots_[probe(prefix)];
      if (slot.head == kNone) {
        slot.prefix = prefix;
      } else {
        next_[i] = slot.head;
      }
      slot.head = i;
      ++distinct_;
    }
  }

  // The wanted name equal to `name` (whose prefix is `prefix`), or kNone. Probing stops at
  // the first empty slot, so a prefix nobody wants costs about one comparison of 16 bytes.
  uint32_t match(const Prefix& prefix, const char* name) const {
    const Slot& slot = slots_[probe(prefix)];
    for (uint32_t i = slot.head; i != kNone; i = next_[i])
      if (std::strcmp(names_[i], name) == 0) return i;
    return kNone;
  }

  // The first entries found in one stretch of the table, indexed like the wanted names.
  using Found = std::vector<const char*>;
  Found none_found() const { return Found(names_.size(), nullptr); }

  // One .symtab entry, in table order; false once every wanted name has its entry in `found`.
  bool offer(uint32_t wanted, const char* entry, Found& found, size_t& remaining) const {
    if (wanted == kNone || found[wanted] != nullptr) return remaining != 0;
    found[wanted] = entry;
    return --remaining != 0;
  }

  // Takes the stretches' findings in table order: each name keeps the entry of the first
  // stretch that has one.
  void keep(const std::vector<Found>& stretches) {
    for (const Found& found : stretches)
      for (size_t i = 0; i < first_.size(); ++i)
        if (!first_[i] && found[i]) first_[i] = found[i];
  }
  size_t wanted_count() const { return distinct_; }

  uint32_t lookup(const char* name) const {
    return names_.empty() ? kNone : match(prefix_of(name), name);
  }
  const char* first(uint32_t wanted) const { return first_[wanted]; }
  bool empty() const { return names_.empty(); }

 private:
  struct Slot {
    Prefix prefix;
    uint32_t head = kNone;
  };

  size_t probe(const Prefix& prefix) const {
    size_t at = slot_of(prefix, mask_);
    while (slots_[at].head != kNone && !(slots_[at].prefix == prefix)) at = (at + 1) & mask_;
    return at;
  }

  std::vector<const char*> names_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> next_;
  std::vector<const char*> first_;  // the first .symtab entry of each name, null: none
  size_t mask_ = 0;
  size_t distinct_ = 0;
};

WantedNames wanted;

bool read_own_exe(MappedFile& file) { return file.map("/proc/self/exe"); }

const char* get_elf_section_header_by_index(const char* header, size_t index) {
  return header + field<uint64_t>(header, kShoff) + index * kSectionHeaderSize;
}

const char* find_elf_section_header_by_name(const char* header, const char* name) {
  const char* names = header + field<uint64_t>(
      get_elf_section_header_by_index(header, field<uint16_t>(header, kShstrndx)), kShOffset);
  uint16_t count = field<uint16_t>(header, kShnum);
  for (size_t i = 0; i < count; ++i) {
    const char* section = get_elf_section_header_by_index(header, i);
    if (std::strcmp(names + field<uint32_t>(section, kShName), name) == 0) return section;
  }
  return nullptr;
}

const char* find_elf_symbol_by_name(const char* header, const char* symtab, const char* strtab,
                                    const char* name) {
  const char* strings = header + field<uint64_t>(strtab, kShOffset);
  const char* entry = header + field<uint64_t>(symtab, kShOffset);
  const char* end = entry + field<uint64_t>(symtab, kShSize);
  uint64_t step = field<uint64_t>(symtab, kShEntsize);
  if (step == 0) return nullptr;
  for (; entry < end; entry += step) {
    if (std::strcmp(strings + field<uint32_t>(entry, kStName), name) == 0) return entry;
  }
  return nullptr;
}

// The walk for all wanted names at once over the entries [entry, end), in table order, so
// each keeps its first entry there.
void find_in_stretch(const char* strings, uint64_t stringsSize, const char* entry,
                     const char* end, uint64_t step, WantedNames::Found& found) {
  // Names starting here have 16 bytes of the string table after them to read the prefix.
  const uint64_t paddedBelow = stringsSize >= 16 ? stringsSize - 15 : 0;
  size_t remaining = wanted.wanted_count();
  for (; entry < end; entry += step) {
    const uint32_t offset = field<uint32_t>(entry, kStName);
    const char* name = strings + offset;
    const Prefix prefix = offset < paddedBelow ? prefix_of_padded(name) : prefix_of(name);
    if (!wanted.offer(wanted.match(prefix, name), entry, found, remaining)) return;
  }
}

// Entries per stretch below which another thread costs more than it saves.
constexpr uint64_t kStretchEntries = 65536;
constexpr unsigned kMostStretches = 4;

// The one walk. A game-sized table is cut into stretches walked side by side: most of the
// walk's time is the faulting-in of the mapped table's pages, which threads do in parallel,
// and taking each name's entry from the first stretch that has one keeps the first-match
// rule exact. The stretch threads allocate nothing, so they never wait for the address-space
// lock behind the bundle index's build.
void find_wanted_symbols(const char* header, const char* symtab, const char* strtab) {
  const char* strings = header + field<uint64_t>(strtab, kShOffset);
  const uint64_t stringsSize = field<uint64_t>(strtab, kShSize);
  const char* entries = header + field<uint64_t>(symtab, kShOffset);
  const uint64_t step = field<uint64_t>(symtab, kShEntsize);
  if (step == 0 || wanted.empty()) return;
  const uint64_t count = field<uint64_t>(symtab, kShSize) / step;
  vldhook::Util::Team team(std::clamp<uint64_t>(count / kStretchEntries, 1, kMostStretches));
  const size_t stretches = team.size();
  std::vector<WantedNames::Found> found(stretches, wanted.none_found());
  team.run([&](size_t i) {
    const char* begin = entries + count * i / stretches * step;
    const char* end = entries + count * (i + 1) / stretches * step;
    find_in_stretch(strings, stringsSize, begin, end, step, found[i]);
  });
  wanted.keep(found);
}

void* value_of(const char* entry) {
  if (!entry) return nullptr;
  // An undefined entry has value 0; to the caller that is the same as no symbol.
  return reinterpret_cast<void*>(field<uint64_t>(entry, kStValue));
}

}  // namespace

void init() {
  std::vector<const char*> names(std::begin(kLuaApiNames), std::end(kLuaApiNames));
  names.insert(names.end(), std::begin(host_symbols::kAll), std::end(host_symbols::kAll));
  init(names);
}

void init(const std::vector<const char*>& names) {
  hostElfHeader = hostSymtabHeader = hostStrtabHeader = nullptr;
  MOX_ASSERT(read_own_exe(ownElf), "Failed to read /proc/self/exe into a buffer");
  MOX_ASSERT(ownElf.size() >= 4 && std::memcmp(ownElf.data(), "\x7f" "ELF", 4) == 0,
             "Found /proc/self/exe, but it lacks the ELF magic number");
  const char* header = ownElf.data();
  const char* symtab = find_elf_section_header_by_name(header, ".symtab");
  MOX_ASSERT(symtab, "Couldn't find .symtab ELF section header");
  const char* strtab = find_elf_section_header_by_name(header, ".strtab");
  MOX_ASSERT(strtab, "Couldn't find .strtab ELF section header");
  wanted.reset(names);
  find_wanted_symbols(header, symtab, strtab);
  hostElfHeader = header;
  hostSymtabHeader = symtab;
  hostStrtabHeader = strtab;
}

void* find_sym(const char* name) {
  MOX_ASSERT(hostElfHeader && hostSymtabHeader && hostStrtabHeader,
             "You forgot to call mox::elf_utils::init()");
  const uint32_t known = wanted.lookup(name);
  if (known != WantedNames::kNone) return value_of(wanted.first(known));
  return value_of(find_elf_symbol_by_name(hostElfHeader, hostSymtabHeader, hostStrtabHeader, name));
}

SymbolTable symbol_table() {
  if (!hostElfHeader || !ownElf.data()) return {};
  const uint64_t entries = field<uint64_t>(hostSymtabHeader, kShOffset);
  const uint64_t size = field<uint64_t>(hostSymtabHeader, kShSize);
  const uint64_t strings = field<uint64_t>(hostStrtabHeader, kShOffset);
  const uint64_t stringsSize = field<uint64_t>(hostStrtabHeader, kShSize);
  // Read from a signal handler: a section past the end of the file would fault there.
  if (entries > ownElf.size() || size > ownElf.size() - entries || strings > ownElf.size() ||
      stringsSize > ownElf.size() - strings)
    return {};
  return {hostElfHeader + entries, size, field<uint64_t>(hostSymtabHeader, kShEntsize),
          hostElfHeader + strings, stringsSize};
}

}  // namespace mox::elf_utils
