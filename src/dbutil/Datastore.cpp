// The data stores' reads and their fatal paths. A fatal store call means the host used a store
// in a way the loader never offered; the line is flushed before the process ends.
#include "dbutil/Datastore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/files.h"
#include "util/logging.h"

namespace {

// The in-memory read rule shared by both string stores.
size_t read_from_bytes(const std::string& bytes, uint64_t position, uint8_t* destination,
                       size_t count) {
  if (position >= bytes.size()) return 0;
  const size_t available = bytes.size() - static_cast<size_t>(position);
  const size_t n = count < available ? count : available;
  std::memcpy(destination, bytes.data() + position, n);
  return n;
}

}  // namespace

size_t MOXAbstractDataStore::write(uint64_t, const uint8_t*, size_t) {
  VLD_FATAL("MOXAbstractDataStore::write called - writing is not supported!");
}

void MOXAbstractDataStore::set_asynchronous_completion_callback(void*) {
  VLD_FATAL("MOXAbstractDataStore::set_asynchronous_completion_callback called - async unimplemented!");
}

int MOXAbstractDataStore::state() { VLD_FATAL("MOXAbstractDataStore::state called - unimplemented!"); }

std::unique_ptr<MOXFileDataStore> MOXFileDataStore::Open(const std::string& path, int* error) {
  vldhook::Util::FileDescriptor file;
  struct stat info;
  if (const int failure = vldhook::Util::OpenRegularFile(path, file, info); failure != 0) {
    if (error) *error = failure;
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  return std::unique_ptr<MOXFileDataStore>(new MOXFileDataStore(file.release(), size));
}

MOXFileDataStore::~MOXFileDataStore() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// pread leaves the descriptor's own position alone; short reads are retried until the end of
// the file or an error, so the result is always the count really delivered.
size_t MOXFileDataStore::read(uint64_t position, uint8_t* destination, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(descriptor_, destination + done, count - done,
                                static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

bool MOXFileDataStore::close() { VLD_FATAL("MOXAbstractDataStore::close called - unimplemented!"); }

bool MOXFileDataStore::good() const { VLD_FATAL("MOXAbstractDataStore::good called - unimplemented!"); }

size_t MOXStringDataStore::read(uint64_t position, uint8_t* destination, size_t count) {
  return read_from_bytes(bytes_, position, destination, count);
}

bool MOXStringDataStore::close() { VLD_FATAL("MOXStringDataStore::close called - unimplemented!"); }

namespace mox {

size_t StringDataStore::write(uint64_t, const uint8_t*, size_t) { std::abort(); }

size_t StringDataStore::read(uint64_t position, uint8_t* destination, size_t count) {
  return read_from_bytes(bytes_, position, destination, count);
}

}  // namespace mox
