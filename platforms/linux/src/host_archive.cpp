// Calls into the host's archive code. The three functions are looked up once, on first use;
// a host without them cannot be served assets, so a missing one ends the process.
#include "host_archive.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "elf_utils.h"
#include "host_symbols.h"
#include "util/logging.h"

namespace mox::host_archive {

namespace {

using ConstructFn = void (*)(void* self, const libcxxstring* name, void* store, long long start,
                             long long size, bool flag, long long extra);
using ReadRawFn = void (*)(void* self, uint8_t* buffer, unsigned long n);
using DestroyFn = void (*)(void* self);

constexpr const char* kConstructSymbol = host_symbols::kArchiveConstruct;
constexpr const char* kReadRawSymbol = host_symbols::kArchiveReadRaw;
constexpr const char* kDestroySymbol = host_symbols::kArchiveDestroy;

void* require(const char* symbol) {
  void* address = elf_utils::find_sym(symbol);
  if (address == nullptr) {
    VLD_FATAL("host archive function " << symbol << " not found");
  }
  return address;
}

// Members are initialised in declaration order, so the first absent symbol is the one logged. The
// casts are unchecked: each function type has to agree with the parameters encoded in its symbol's
// mangled name.
struct Functions {
  ConstructFn construct = reinterpret_cast<ConstructFn>(require(kConstructSymbol));
  ReadRawFn read_raw = reinterpret_cast<ReadRawFn>(require(kReadRawSymbol));
  DestroyFn destroy = reinterpret_cast<DestroyFn>(require(kDestroySymbol));
};

// The first call runs the lookups; the language makes concurrent first callers wait, and later
// calls only fetch the reference.
const Functions& host() {
  static const Functions functions;
  return functions;
}

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing trouble
// in memory that has no declared type here.
template <typename T>
T field(const void* archive, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(archive) + offset, sizeof value);
  return value;
}

}  // namespace

// The host's constructor takes the name by reference, which at call level is a pointer, hence
// &name.
void construct(void* memory, const libcxxstring& name, void* store, int64_t start, int64_t size) {
  host().construct(memory, &name, store, start, size, false, 0);
}

void checked_read_raw(void* archive, uint8_t* buffer, uint64_t n) {
  host().read_raw(archive, buffer, n);
}

void destroy(void* archive) { host().destroy(archive); }

uint64_t size_of(const void* archive) { return field<uint64_t>(archive, kSizeOffset); }

int64_t position_of(const void* archive) { return field<int64_t>(archive, kPositionOffset); }

bool is_open(const void* archive) { return field<void*>(archive, kOpenStoreOffset) != nullptr; }

// Writes into the host's object with no check against size_of, so the range is the caller's
// concern.
void set_position(void* archive, int64_t position) {
  std::memcpy(static_cast<unsigned char*>(archive) + kPositionOffset, &position, sizeof position);
}

}  // namespace mox::host_archive

namespace dsl {

namespace ha = mox::host_archive;

Archive::Archive(const mox::libcxxstring& name, void* store, int64_t start, int64_t size) {
  ha::construct(storage_, name, store, start, size);
}

Archive::~Archive() {
  release_name();
  ha::destroy(storage_);
}

void Archive::checked_read_raw(uint8_t* buffer, uint64_t n) {
  ha::checked_read_raw(storage_, buffer, n);
}

// The name's words in the host's long form: capacity word (bit 0 set), count, buffer.
void Archive::release_name() {
  unsigned char* name = storage_ + ha::kNameOffset;
  uint64_t capacity_word;
  void* buffer;
  std::memcpy(&capacity_word, name, sizeof capacity_word);
  std::memcpy(&buffer, name + 16, sizeof buffer);
  // A short-form name keeps text where the pointer would be, so the bit must be tested before
  // anything is freed.
  if ((capacity_word & 1) == 0 || buffer == nullptr) return;
  std::free(buffer);
  buffer = nullptr;
  // The long-form bit stays set, so the pointer must be nulled or the host's destructor would meet
  // the freed buffer.
  std::memcpy(name + 16, &buffer, sizeof buffer);
}

}  // namespace dsl
