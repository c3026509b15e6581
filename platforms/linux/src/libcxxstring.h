// mox::libcxxstring: a string in the host's own C++-library layout (the long form), the only
// string shape that may cross into host functions. Owns its buffer; the host copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mox {

class libcxxstring {
 public:
  // The characters of zero-terminated `text`.
  explicit libcxxstring(const char* text);
  // `length` characters from `text` (zero bytes included).
  libcxxstring(const char* text, size_t length);
  // The characters of a loader string.
  explicit libcxxstring(const std::string& text);
  libcxxstring(const libcxxstring& other);
  libcxxstring& operator=(const libcxxstring& other);
  ~libcxxstring();

  // The buffer: the characters and one zero byte after them.
  const char* c_str() const { return data_; }
  size_t size() const { return size_; }
  // A loader string with the same characters, bounded by the count, not by a zero byte.
  operator std::string() const { return std::string(data_, size_); }

 private:
  void assign(const char* text, size_t length);
  void release();

  // The host's long form, field for field: count OR 1 (bit 0 marks the long form), count,
  // buffer.
  uint64_t capacity_word_ = 0;
  uint64_t size_ = 0;
  char* data_ = nullptr;
};

static_assert(sizeof(libcxxstring) == 24, "the host's string is three words");

}  // namespace mox
