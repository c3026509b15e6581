// read_elf over a whole file in memory, and the list of the loader's host symbols.
#include "host_elf.h"

#include <cstring>

#include "host_symbols.h"
#include "obrix/lua_api.h"
#include "tool.h"

namespace moxtool {

namespace {

// Extracts the header facts and defined symbol names of an ELF file held in memory, and lists the
// symbols the loader needs from its host. Reader does the bounds checks: read_elf fetches header
// fields through it, builds a table of sections, and hands each symbol table with its string table
// to read_symbols. Anything that does not fit ends the work early, and what was gathered so far is
// returned instead of an error. host_symbols is independent of this and builds its list once.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}

  // Subtracting instead of adding avoids wraparound: with 100 bytes, at 90 and a size of 2^64-1,
  // the sum would wrap to 89 and seem to fit. A size of 10 fits there, 11 does not.
  bool fits(uint64_t at, uint64_t size) const {
    return at <= bytes_.size() && size <= bytes_.size() - at;
  }
  template <typename T>
  T get(uint64_t at) const {
    // Out of range gives zero, so callers that must tell a real zero from a missing field check
    // fits() first. memcpy is used because file offsets need not be aligned for T.
    T value{};
    if (fits(at, sizeof value)) std::memcpy(&value, bytes_.data() + at, sizeof value);
    return value;
  }
  // The NUL-terminated text at `at` within [begin, end), or "" when it runs out.
  std::string text(uint64_t at, uint64_t begin, uint64_t end) const {
    if (at < begin || at >= end || end > bytes_.size()) return "";
    const char* start = bytes_.data() + at;
    const void* nul = std::memchr(start, 0, end - at);
    return nul ? std::string(start, static_cast<const char*>(nul)) : "";
  }

 private:
  // A reference, not a copy, so the string must outlive the Reader.
  const std::string& bytes_;
};

// The section header fields used below. name is an offset into the section name table, and link,
// for a symbol table, is the index of the section holding its strings.
struct Section {
  uint32_t name = 0, type = 0, link = 0;
  uint64_t offset = 0, size = 0, entsize = 0;
};

// Defined names of the symbol table `table`, whose names are in section `strings`.
void read_symbols(const Reader& file, const Section& table, const Section& strings,
                  std::set<std::string>& names) {
  // A 64-bit symbol entry takes 24 bytes. A smaller step would make entries overlap, and a step of
  // 0 would keep the loop from advancing.
  if (table.entsize < 24 || !file.fits(table.offset, table.size) ||
      !file.fits(strings.offset, strings.size))
    return;
  // Only whole entries are read: a table of 60 bytes with 24-byte entries gives those at 0 and 24,
  // and the last 12 bytes are ignored.
  for (uint64_t at = table.offset; at + 24 <= table.offset + table.size; at += table.entsize) {
    const uint32_t name = file.get<uint32_t>(at);
    // Value 0 is an undefined entry, which the loader takes for a missing symbol too.
    if (file.get<uint64_t>(at + 8) == 0) continue;
    const std::string text =
        file.text(strings.offset + name, strings.offset, strings.offset + strings.size);
    if (!text.empty()) names.insert(text);
  }
}

}  // namespace

ElfFile read_elf(const std::string& path, bool symbols) {
  const std::string bytes = read_file(path);
  const Reader file(bytes);
  ElfFile elf;
  // The literal is split because E is a hex digit and would otherwise become part of the \x7f
  // escape. Twenty bytes cover everything up to the machine field at 18.
  if (bytes.size() < 20 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return elf;
  elf.is64 = bytes[4] == 2;
  elf.little = bytes[5] == 1;
  // The full header takes 64 bytes in the 64-bit class and 52 in the 32-bit one.
  elf.elf = elf.is64 ? bytes.size() >= 64 : bytes.size() >= 52;
  elf.type = file.get<uint16_t>(16);
  elf.machine = file.get<uint16_t>(18);
  if (!elf.elf || !elf.is64 || !elf.little || !symbols) return elf;

  const uint64_t table = file.get<uint64_t>(40);
  const uint16_t entry_size = file.get<uint16_t>(58);
  const uint16_t count = file.get<uint16_t>(60);
  // The cast matters: two 16-bit values are multiplied as int, and 65535 times 65535 overflows
  // that.
  if (entry_size < 64 || !file.fits(table, uint64_t(entry_size) * count)) return elf;
  std::vector<Section> sections(count);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t at = table + uint64_t(i) * entry_size;
    Section& s = sections[i];
    s.name = file.get<uint32_t>(at);
    s.type = file.get<uint32_t>(at + 4);
    s.offset = file.get<uint64_t>(at + 24);
    s.size = file.get<uint64_t>(at + 32);
    s.link = file.get<uint32_t>(at + 40);
    s.entsize = file.get<uint64_t>(at + 56);
  }
  const uint16_t names_index = file.get<uint16_t>(62);
  for (const Section& s : sections) {
    if ((s.type != 2 && s.type != 11) || s.link >= sections.size()) continue;  // SYMTAB, DYNSYM
    std::string name;
    if (names_index < sections.size()) {
      const Section& names = sections[names_index];
      name = file.text(names.offset + s.name, names.offset, names.offset + names.size);
    }
    // The static table must match by type and name, the dynamic one by type alone. has_symtab
    // records that the section exists, even if no name could be read from it.
    if (s.type == 2 && name == ".symtab") {
      elf.has_symtab = true;
      read_symbols(file, s, sections[s.link], elf.symtab);
    } else if (s.type == 11) {
      read_symbols(file, s, sections[s.link], elf.dynsym);
    }
  }
  return elf;
}

const std::vector<HostSymbol>& host_symbols() {
  namespace hs = mox::host_symbols;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<HostSymbol> symbols = [] {
    const char* kLua = "the Lua API of every mod";
    std::vector<HostSymbol> list = {
        {hs::kNewState, "the loader's start", true},
        {hs::kUpdate, "the loader's start (frame updates)", true},
        {hs::kNodeFromXml, "the loader's start (XML tweaking)", true},
        {hs::kArchiveConstruct, "assets served by mods", true},
        {hs::kArchiveReadRaw, "assets served by mods", true},
        {hs::kArchiveDestroy, "assets served by mods", true},
        {hs::kLoadingName, "XML tweaking by asset name", false},
        {hs::kLoadingType, "XML tweaking by asset name", false},
        {hs::kAddMembers, "custom asset entries", false},
        {hs::kScriptHas, "custom asset entries", false},
        {hs::kParseArgs, "custom asset entries", false},
        {hs::kFsOpen, "custom asset entries", false},
        {hs::kTryOpen[0], "asset hooks", false},
        {hs::kTryOpen[1], "asset hooks", false},
        {hs::kTryOpen[2], "asset hooks", false},
        {hs::kTryOpen[3], "asset hooks", false},
        {hs::kTryOpen[4], "asset hooks", false},
        {hs::kRegisterParser, "PNG textures", false},
        {hs::kImageIsType, "PNG textures", false},
        {hs::kImageTypeId, "PNG textures", false},
    };
// Each entry of the API list expands to one push_back that uses only the function's name, so a
// function added to that list is required here too.
#define MOX_LIST_LUA_API(ret, name, params, args) list.push_back({#name, kLua, true});
    MOX_LUA_API(MOX_LIST_LUA_API)
#undef MOX_LIST_LUA_API
    list.push_back({"lua_pushfstring", kLua, true});
    list.push_back({"luaL_error", kLua, true});
    return list;
  }();
  return symbols;
}

}  // namespace moxtool
