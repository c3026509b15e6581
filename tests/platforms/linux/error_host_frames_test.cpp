// Naming native frames after the functions of a symbol table, on tables built here, and
// demangling their names: both run in the signal handler and must not allocate.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "host_frames.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts the heap allocations of this process (the sanitizers bring their own allocator).
#define MOX_COUNTS_ALLOCATIONS 1
namespace {
std::atomic<long> allocations{0};
}
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
}
#endif

namespace {

using mox::error::HostFunction;

// A .symtab and its .strtab in the layout of the executable's.
class Table {
 public:
  Table() : strings_(1, '\0') { symbols_.push_back(Elf64_Sym{}); }

  Table& add(const char* name, uint64_t start, uint64_t size, unsigned char type = STT_FUNC,
             uint16_t section = 16) {
    Elf64_Sym symbol{};
    symbol.st_name = static_cast<uint32_t>(strings_.size());
    symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, type);
    symbol.st_shndx = section;
    symbol.st_value = start;
    symbol.st_size = size;
    strings_ += name;
    strings_ += '\0';
    symbols_.push_back(symbol);
    return *this;
  }
  Table& add_bad_name(uint64_t start, uint64_t size) {
    add("", start, size);
    symbols_.back().st_name = 1u << 30;
    return *this;
  }

  mox::elf_utils::SymbolTable symtab() const {
    return {reinterpret_cast<const char*>(symbols_.data()), symbols_.size() * sizeof(Elf64_Sym),
            sizeof(Elf64_Sym), strings_.data(), strings_.size()};
  }

 private:
  std::vector<Elf64_Sym> symbols_;
  std::string strings_;
};

std::vector<HostFunction> name(const mox::elf_utils::SymbolTable& table,
                               std::vector<uintptr_t> addresses) {
  std::vector<void*> frames;
  for (uintptr_t a : addresses) frames.push_back(reinterpret_cast<void*>(a));
  std::vector<HostFunction> names(frames.size());
  mox::error::name_host_frames(table, frames.data(), frames.size(), names.data());
  return names;
}

}  // namespace

TEST(HostFramesTest, EachFrameGetsTheFunctionThatHoldsIt) {
  Table table;
  table.add("late", 0x9000, 0x100)  // the table is not sorted by address
      .add("f", 0x1000, 0x100)
      .add("data", 0x1200, 0x100, STT_OBJECT)
      .add("imported", 0x1200, 0x100, STT_FUNC, SHN_UNDEF)
      .add_bad_name(0x1200, 0x100)
      .add("unsized", 0x3000, 0)
      .add("after_unsized", 0x3100, 0x10)
      .add("alias_first", 0x4000, 0x40)
      .add("alias_second", 0x4000, 0x40)
      .add("label", 0x5000, 0)
      .add("sized_alias", 0x5000, 0x20)
      .add("last_unsized", 0xa000, 0);
  struct Case {
    uintptr_t frame;
    const char* name;  // null: no name
    uintptr_t start;
  } cases[] = {
      {0x1050, "f", 0x1000},
      {0x1001, "f", 0x1000},
      // A call that ends a function returns to the first byte after it.
      {0x1100, "f", 0x1000},
      {0x1101, nullptr, 0},
      // Neither data, nor an undefined entry, nor an entry whose name is not in .strtab.
      {0x1210, nullptr, 0},
      // Without a size a function reaches up to the next one.
      {0x30f0, "unsized", 0x3000},
      {0x3108, "after_unsized", 0x3100},
      {0x4010, "alias_first", 0x4000},
      {0x5010, "sized_alias", 0x5000},
      {0x9010, "late", 0x9000},
      // The last function without a size does not reach into the modules above the game.
      {0xa000, nullptr, 0},
      {0xa010, nullptr, 0},
      {0x0fff, nullptr, 0},
      {0x0, nullptr, 0},
      {0x7f0012345678, nullptr, 0},
  };
  std::vector<uintptr_t> frames;
  for (const auto& c : cases) frames.push_back(c.frame);
  // The same frames twice and in another order name the same.
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) frames.push_back(it->frame);
  std::vector<HostFunction> names = name(table.symtab(), frames);
  for (size_t i = 0; i < frames.size(); ++i) {
    const Case& c = i < std::size(cases) ? cases[i] : cases[2 * std::size(cases) - 1 - i];
    if (!c.name) {
      EXPECT_EQ(names[i].name, nullptr) << std::hex << c.frame << " got " << names[i].name;
      continue;
    }
    ASSERT_NE(names[i].name, nullptr) << std::hex << c.frame;
    EXPECT_STREQ(names[i].name, c.name) << std::hex << c.frame;
    EXPECT_EQ(names[i].start, c.start) << std::hex << c.frame;
  }
}

TEST(HostFramesTest, NoTableNamesNothing) {
  EXPECT_EQ(name(mox::elf_utils::SymbolTable{}, {0x1050})[0].name, nullptr);
  Table table;
  table.add("f", 0x1000, 0x100);
  std::vector<uintptr_t> many(mox::error::kMaxHostFrames + 2, 0x1050);
  std::vector<HostFunction> names = name(table.symtab(), many);
  EXPECT_STREQ(names[mox::error::kMaxHostFrames - 1].name, "f");
  EXPECT_EQ(names[mox::error::kMaxHostFrames].name, nullptr);
}

namespace {

const char* kNames[] = {
    "_ZN6engine12_GLOBAL__N_118write_through_nullEv",
    "_ZN6engine5crashERKNSt3__112basic_stringIcNS0_11char_traitsIcEENS0_9allocatorIcEEEE",
    "_ZN3dsl2DB8try_openIFiRKNS_7SortMapINS_5DBExt3KeyEjNSt3__14lessIS4_EENS_9AllocatorEEEiiEE"
    "ENS_7ArchiveENS_8idstringESE_RKT_RKNS_9TransportE",
    "_ZNKSt3__16vectorIN3dsl4NodeENS_9allocatorIS2_EEE2atEm",
    "_ZZN3dsl4Node5clearEvENKUlvE_clEv",
    "main",
    "lua_pcall",
    "i",
    "_Z",
};

}  // namespace

TEST(DemangleTest, SameTextAsTheRuntimesDemangler) {
  for (const char* name : kNames) {
    int status = 0;
    char* expected = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    char buffer[4096];
    EXPECT_STREQ(mox::error::demangle(name, buffer, sizeof buffer), status == 0 ? expected : name)
        << name;
    std::free(expected);
  }
  // A demangled form that does not fit leaves the name as it is.
  char small[8];
  EXPECT_STREQ(mox::error::demangle(kNames[1], small, sizeof small), kNames[1]);
}

TEST(DemangleTest, NamingAndDemanglingAllocateNothing) {
#ifndef MOX_COUNTS_ALLOCATIONS
  GTEST_SKIP() << "allocations are not counted under a sanitizer";
#else
  Table table;
  for (uint64_t i = 0; i < std::size(kNames); ++i) table.add(kNames[i], 0x1000 + 0x100 * i, 0x80);
  const mox::elf_utils::SymbolTable symtab = table.symtab();
  void* frames[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i) frames[i] = reinterpret_cast<void*>(0x1010 + 0x100 * i);
  HostFunction names[std::size(kNames)];
  char buffer[4096];
  size_t named = 0, demangled = 0;

  const long before = allocations.load();
  mox::error::name_host_frames(symtab, frames, std::size(frames), names);
  for (const HostFunction& host : names) {
    if (!host.name) continue;
    ++named;
    if (mox::error::demangle(host.name, buffer, sizeof buffer) == buffer) ++demangled;
  }
  const long after = allocations.load();

  EXPECT_EQ(named, std::size(kNames));
  EXPECT_EQ(demangled, 6u);  // all but main, lua_pcall and the bare _Z
  EXPECT_EQ(after, before);
  // The counter does see the runtime's own demangler, which allocates.
  int status = 0;
  std::free(abi::__cxa_demangle(kNames[1], nullptr, nullptr, &status));
  EXPECT_GT(allocations.load(), after);
#endif
}
