// Bounds-checked loads and the block writer shared by the scriptdata and font formats.
#include "scriptdata/FormatTools.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vldhook::scriptdata::tools {

// Turns little-endian bytes into numbers and back, and assembles output from blocks whose final
// offsets are unknown while they are filled. The write functions go through write_block::stream(),
// so the same call fills a private buffer before placement and overwrites the output in place
// after it. A placed block keeps a pointer to the output, which must therefore outlive its later
// seeks and writes.
uint32_t load_u32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint64_t load_u64(const uint8_t* at) {
  return uint64_t(load_u32(at)) | uint64_t(load_u32(at + 4)) << 32;
}

// Bit copy: NaN payloads and signalling NaNs pass through a recode unchanged.
float load_f32(const uint8_t* at) {
  uint32_t bits = load_u32(at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void byte_stream::write(const void* bytes, size_t length) {
  // A seek past the end leaves a gap, which is filled with zero bytes here.
  if (position_ > bytes_.size()) bytes_.resize(position_);
  // Bytes to overwrite; the rest extend the buffer. Writing 4 bytes at position 8 of 10 replaces 2
  // and grows it to 12.
  size_t overlap = std::min(length, bytes_.size() - position_);
  const char* from = static_cast<const char*>(bytes);
  bytes_.replace(position_, overlap, from, length);
  position_ += length;
}

std::string byte_stream::take() {
  std::string out;
  out.swap(bytes_);
  position_ = 0;
  return out;
}

byte_stream& write_block::stream() { return out_ ? *out_ : own_; }

size_t write_block::tellp() const { return out_ ? out_->tellp() - base_ : own_.tellp(); }

// base_ is 0 until placement, so one formula serves both phases.
void write_block::seek(size_t position) { stream().seek(base_ + position); }

void write_block::write_to(byte_stream& out) {
  // Taken from the size, not the position, so a block is appended even after a seek.
  base_ = out.size();
  out.seek(base_);
  out.write(own_.bytes().data(), own_.size());
  own_ = byte_stream();
  out_ = &out;
}

namespace {

void write_le(write_block& block, uint64_t value, size_t width) {
  uint8_t bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * i));
  block.stream().write(bytes, width);
}

}  // namespace

void writeVal(write_block& block, uint32_t value) { write_le(block, value, 4); }

void writeVal(write_block& block, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  write_le(block, bits, 4);
}

void writeVal(write_block& block, uint64_t value) { write_le(block, value, 8); }

void writeBytes(write_block& block, const void* bytes, size_t length) {
  block.stream().write(bytes, length);
}

void writePtr(write_block& block, bool is32bit, uint32_t value) {
  if (is32bit)
    writeVal(block, value);
  else
    writeVal(block, uint64_t(value));
}

uint32_t offset_value(size_t offset) {
  if (offset > std::numeric_limits<uint32_t>::max())
    throw std::length_error("document too large: offsets must stay below 4 GiB");
  return uint32_t(offset);
}

}  // namespace vldhook::scriptdata::tools
