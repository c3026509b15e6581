// Encoders for the few x86-64 instructions the library writes itself: its jumps, the tail of a
// trampoline and the dispatcher stub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace subhook {

constexpr size_t kRelativeJumpSize = 5;
constexpr size_t kAbsoluteJumpSize = 14;

// True if `value` survives the trip through a signed 32-bit displacement.
inline bool FitsInt32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Machine code under construction; multi-byte fields go in little-endian, as x86 reads them.
class CodeBuffer {
 public:
  void Bytes(std::initializer_list<uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes); }
  void Append(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void U32(uint32_t value) { Field(value, 4); }
  void U64(uint64_t value) { Field(value, 8); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Field(uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t> bytes_;
};

// push low half; mov dword [rsp+4], high half; ret. Reaches any address and touches no register;
// it writes below rsp, which is free only at a function's entry.
inline void EmitAbsoluteJump(CodeBuffer& code, uint64_t destination) {
  code.Bytes({0x68});
  code.U32(static_cast<uint32_t>(destination));
  code.Bytes({0xC7, 0x44, 0x24, 0x04});
  code.U32(static_cast<uint32_t>(destination >> 32));
  code.Bytes({0xC3});
}

// jmp qword [rip+0], then the address: also 14 bytes, but it touches neither register nor stack.
// A trampoline jumps back into the middle of a function that may already keep data in its red
// zone, the 128 bytes below rsp that a push would overwrite.
inline void EmitStacklessJump(CodeBuffer& code, uint64_t destination) {
  code.Bytes({0xFF, 0x25, 0, 0, 0, 0});
  code.U64(destination);
}

// jmp rel32 placed at `from`; the caller has checked that the distance fits.
inline void EmitRelativeJump(CodeBuffer& code, uint64_t from, uint64_t destination) {
  code.Bytes({0xE9});
  code.U32(static_cast<uint32_t>(destination - (from + kRelativeJumpSize)));
}

}  // namespace subhook
