// Instruction-length decoder for x86-64 and relocation of a function's first instructions into a
// trampoline. It knows the encodings compiler prologues use and refuses everything else by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace subhook::x86 {

// How an instruction refers to an address relative to its own end.
enum class Relative {
  kNone,
  kMemory,    // a ModRM operand [rip + disp32]
  kBranch32,  // call, jmp or jcc with rel32
  kBranch8,   // short jmp or jcc, loop, jrcxz
};

// What the decoder learned about one instruction. Offsets count from the instruction's start.
struct Instruction {
  size_t length = 0;
  Relative relative = Relative::kNone;
  size_t relativeOffset = 0;  // where the disp32, rel32 or rel8 field starts
  bool endsFlow = false;      // ret, jmp or ud2: execution never falls through to the next byte
  uint8_t opcode[3] = {};     // the opcode bytes, escapes included, for messages
  size_t opcodeSize = 0;
  size_t opcodeOffset = 0;
};

// Decodes the instruction at code[offset]; only code[0, size) may be read. Throws Error, naming
// the opcode and its offset in `code`, for anything it does not know.
Instruction Decode(const uint8_t* code, size_t offset, size_t size);

// Length of the whole instructions at `code` that cover at least `minLength` bytes. Throws Error
// if they cannot be moved: an unknown instruction, a function that ends inside them, or a branch
// that lands in the middle of one of them.
size_t PrologueLength(const uint8_t* code, size_t size, size_t minLength);

// The first `length` bytes of `code` (whole instructions, as measured by PrologueLength) rewritten
// to run at `destination`. RIP-relative operands still reach what they reached. Every rel8 or
// rel32 branch (jcc, jmp, call, loop, jrcxz) is rewritten: one that lands inside the moved bytes
// lands on the same instruction of the copy; any other (a branch to the start too, which is a new
// call) reaches its old target with a rel32, or through an absolute address when that is more
// than 2 GB from the copy, so the result may be longer than `length`. Throws Error if a
// RIP-relative operand is more than 2 GB from `destination`.
std::vector<uint8_t> Relocate(const uint8_t* code, size_t length, uintptr_t destination);

}  // namespace subhook::x86
