// The host's archive (dsl::Archive): its constructor, checked_read_raw and destructor called by
// mangled name, the fields the loader reads, and the loader's wrapper for an embedded archive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcxxstring.h"

namespace mox::host_archive {

// Room the loader reserves wherever it places a host archive.
constexpr size_t kArchiveSize = 136;
// Fields of the host archive, by byte offset.
constexpr size_t kNameOffset = 0;
constexpr size_t kSizeOffset = 32;
constexpr size_t kPositionOffset = 40;
constexpr size_t kOpenStoreOffset = 104;

// Builds a host archive in `memory` (kArchiveSize bytes, 8-aligned) serving bytes
// start .. start+size-1 of `store`, a loader data store or null. The store belongs to the
// archive from then on; the host copies `name`.
void construct(void* memory, const libcxxstring& name, void* store, int64_t start, int64_t size);
// Reads n bytes at the archive's position into `buffer` and advances the position.
void checked_read_raw(void* archive, uint8_t* buffer, uint64_t n);
// Runs the host's destructor on the archive in `archive`.
void destroy(void* archive);

// Field readers: content size, read position, and whether the archive is open (a store word).
uint64_t size_of(const void* archive);
int64_t position_of(const void* archive);
bool is_open(const void* archive);
// Sets the read position.
void set_position(void* archive, int64_t position);

}  // namespace mox::host_archive

namespace dsl {

// A host archive embedded in a loader object: the host lays it out, the loader only reserves
// the room. Destruction gives any long-form name buffer back first, so the host's destructor
// never frees a buffer the loader may have put there.
class __attribute__((visibility("hidden"))) Archive {
 public:
  // Constructs the host archive in place; see host_archive::construct.
  Archive(const mox::libcxxstring& name, void* store, int64_t start, int64_t size);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Forwards to the host's checked_read_raw.
  void checked_read_raw(uint8_t* buffer, uint64_t n);
  void* raw() { return storage_; }
  const void* raw() const { return storage_; }

 private:
  void release_name();

  alignas(8) unsigned char storage_[mox::host_archive::kArchiveSize];
};

}  // namespace dsl
