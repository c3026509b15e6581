// The engine's archive for a fuzzer that runs without the engine: the same fields at the same
// offsets (name, size, read position, store), reading from a FakeStore in memory. Reading
// past the end throws, as the engine's checked_read_raw does.
#include "fake_host_archive.h"

#include <cstring>
#include <stdexcept>

#include "host_archive.h"

namespace mox::host_archive {

namespace {

constexpr size_t kStartOffset = 48;

template <typename T>
T field(const void* archive, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(archive) + offset, sizeof value);
  return value;
}

template <typename T>
void set_field(void* archive, size_t offset, T value) {
  std::memcpy(static_cast<unsigned char*>(archive) + offset, &value, sizeof value);
}

}  // namespace

void construct(void* memory, const libcxxstring& name, void* store, int64_t start, int64_t size) {
  std::memset(memory, 0, kArchiveSize);
  // The name in the short form: its count times two, then its characters.
  const size_t length = name.size() <= 22 ? name.size() : 0;
  auto* bytes = static_cast<unsigned char*>(memory) + kNameOffset;
  bytes[0] = static_cast<unsigned char>(length * 2);
  std::memcpy(bytes + 1, name.c_str(), length);
  set_field<uint64_t>(memory, kSizeOffset, static_cast<uint64_t>(size));
  set_field<int64_t>(memory, kPositionOffset, 0);
  set_field<int64_t>(memory, kStartOffset, start);
  set_field<void*>(memory, kOpenStoreOffset, store);
}

void checked_read_raw(void* archive, uint8_t* buffer, uint64_t n) {
  const auto* store = field<const moxfuzz::FakeStore*>(archive, kOpenStoreOffset);
  const int64_t position = position_of(archive);
  const uint64_t size = size_of(archive);
  if (store == nullptr || position < 0 || static_cast<uint64_t>(position) > size ||
      n > size - static_cast<uint64_t>(position))
    throw std::runtime_error("archive read past its end");
  const uint64_t from = static_cast<uint64_t>(field<int64_t>(archive, kStartOffset) + position);
  if (from > store->bytes.size() || n > store->bytes.size() - from)
    throw std::runtime_error("archive read past its store");
  std::memcpy(buffer, store->bytes.data() + from, n);
  set_position(archive, position + static_cast<int64_t>(n));
}

void destroy(void* archive) { std::memset(archive, 0xdd, kArchiveSize); }

uint64_t size_of(const void* archive) { return field<uint64_t>(archive, kSizeOffset); }

int64_t position_of(const void* archive) { return field<int64_t>(archive, kPositionOffset); }

bool is_open(const void* archive) { return field<void*>(archive, kOpenStoreOffset) != nullptr; }

void set_position(void* archive, int64_t position) {
  set_field<int64_t>(archive, kPositionOffset, position);
}

}  // namespace mox::host_archive

namespace dsl {

Archive::Archive(const mox::libcxxstring& name, void* store, int64_t start, int64_t size) {
  mox::host_archive::construct(storage_, name, store, start, size);
}

Archive::~Archive() { mox::host_archive::destroy(storage_); }

void Archive::checked_read_raw(uint8_t* buffer, uint64_t n) {
  mox::host_archive::checked_read_raw(storage_, buffer, n);
}

void Archive::release_name() {}

}  // namespace dsl
