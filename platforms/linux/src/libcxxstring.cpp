// libcxxstring: buffers come from malloc, the allocator under both C++ libraries in the
// process, so a buffer stays releasable whichever side ends up freeing it.
#include "libcxxstring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace mox {

namespace {
constexpr uint64_t kLongFormBit = 1;
}

libcxxstring::libcxxstring(const char* text) { assign(text, std::strlen(text)); }

libcxxstring::libcxxstring(const char* text, size_t length) { assign(text, length); }

libcxxstring::libcxxstring(const std::string& text) { assign(text.data(), text.size()); }

libcxxstring::libcxxstring(const libcxxstring& other) { assign(other.data_, other.size_); }

libcxxstring& libcxxstring::operator=(const libcxxstring& other) {
  if (this != &other) {
    release();
    assign(other.data_, other.size_);
  }
  return *this;
}

libcxxstring::~libcxxstring() { release(); }

void libcxxstring::assign(const char* text, size_t length) {
  char* buffer = static_cast<char*>(std::malloc(length + 1));
  if (buffer == nullptr) throw std::bad_alloc();
  if (length > 0) std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  data_ = buffer;
  size_ = length;
  capacity_word_ = length | kLongFormBit;
}

// A value in the short form keeps its characters inline and is never freed here.
void libcxxstring::release() {
  if (data_ != nullptr && (capacity_word_ & kLongFormBit) != 0) std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_word_ = 0;
}

}  // namespace mox
