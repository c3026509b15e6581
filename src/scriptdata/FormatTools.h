// Tools shared by the scriptdata and font formats: the format error, bounds-checked little-endian
// loads from untrusted buffers, and the block-and-linkage writer that lays out pointer-linked data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace vldhook::scriptdata {

// A buffer that breaks its format's rules. Nothing of a partly read document survives it.
class format_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vldhook::scriptdata

namespace vldhook::scriptdata::tools {

// True when [offset, offset + length) lies inside a buffer of `size` bytes; never overflows.
constexpr bool in_range(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Little-endian loads; the caller has checked the range.
uint32_t load_u32(const uint8_t* at);
uint64_t load_u64(const uint8_t* at);
float load_f32(const uint8_t* at);

// A growable byte buffer with a write position; writing past the end extends it.
class byte_stream {
 public:
  // Writes `length` bytes at the position and moves past them.
  void write(const void* bytes, size_t length);
  void seek(size_t position) { position_ = position; }
  size_t tellp() const { return position_; }
  size_t size() const { return bytes_.size(); }
  void reserve(size_t length) { bytes_.reserve(length); }
  const std::string& bytes() const { return bytes_; }
  // Hands the bytes over and leaves the stream empty.
  std::string take();

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// One independently growing part of an output. Before placement it writes into its own
// buffer; write_to appends that buffer to the output once, and later writes and seeks go
// straight to the output, relative to the block's base there.
class write_block {
 public:
  write_block() = default;
  write_block(const write_block&) = delete;
  write_block& operator=(const write_block&) = delete;

  // The stream to write to: the block's own before placement, the output after.
  byte_stream& stream();
  // Position within the block.
  size_t tellp() const;
  // Moves to `position` within the block.
  void seek(size_t position);
  // Placement: records the output's position as the base and appends the block's bytes.
  void write_to(byte_stream& out);
  bool placed() const { return out_ != nullptr; }
  // Offset of the block in the output (0 before placement).
  size_t base() const { return base_; }
  // Bytes still held privately (0 after placement).
  size_t pending_size() const { return own_.size(); }

 private:
  byte_stream own_;
  byte_stream* out_ = nullptr;
  size_t base_ = 0;
};

// A deferred pointer fix-up: once blocks are placed, `apply` receives the target's base.
struct linkage {
  write_block* target;
  std::function<void(uint32_t)> apply;
};

// Fixed-width little-endian writes at the block's position; no padding anywhere.
void writeVal(write_block& block, uint32_t value);
void writeVal(write_block& block, float value);
void writeVal(write_block& block, uint64_t value);
void writeBytes(write_block& block, const void* bytes, size_t length);
// A pointer-sized field: u32 in the 32-bit layout, the value zero-extended to u64 in the 64-bit
// one.
void writePtr(write_block& block, bool is32bit, uint32_t value);
// Narrows an output offset to a pointer value; an output of 4 GiB or more cannot be addressed.
uint32_t offset_value(size_t offset);

}  // namespace vldhook::scriptdata::tools
