// The instruction-length decoder and prologue relocation, as tables of bytes and what they mean.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "code_memory.h"
#include "error.h"
#include "hook_test_support.h"
#include "x86_decode.h"
#include "x86_emit.h"

namespace subhook_test {
namespace {

using subhook::x86::Decode;
using subhook::x86::Instruction;
using subhook::x86::PrologueLength;
using subhook::x86::Relative;
using subhook::x86::Relocate;
using Bytes = std::vector<uint8_t>;

// The message of the Error that `action` throws, or "" if it throws none.
template <typename Action>
std::string ErrorOf(Action action) {
  // Only subhook::Error is turned into a message; another exception type passes through and fails
  // the calling test. The text is copied into the returned string before the exception object is
  // destroyed.
  try {
    action();
  } catch (const subhook::Error& e) {
    return e.what();
  }
  return "";
}

// One row of kKnown. The relativeOffset counts from the first byte of the instruction, prefixes
// included, and is compared only when relative is not kNone, so the 0 in kNone rows is a filler.
struct KnownCase {
  const char* name;
  Bytes bytes;
  size_t length;
  Relative relative;
  size_t relativeOffset;
  bool endsFlow;
};

// Neighbouring rows pin down lengths that depend on more than the opcode. F7 C7 carries a 4-byte
// immediate (length 6) while F7 D8 has none (length 2), because the ModRM reg field selects the
// operation. 48 B8 takes 8 immediate bytes and 66 B8 takes 2; in 48 66 B8 the REX is not directly
// before the opcode, so it has no effect and the immediate is again 2 bytes. Calls and conditional
// branches have endsFlow false, since execution can continue after them.
const KnownCase kKnown[] = {
    {"push rbp", {0x55}, 1, Relative::kNone, 0, false},
    {"push r15", {0x41, 0x57}, 2, Relative::kNone, 0, false},
    {"mov rbp, rsp", {0x48, 0x89, 0xE5}, 3, Relative::kNone, 0, false},
    {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, Relative::kNone, 0, false},
    {"sub rsp, imm8", {0x48, 0x83, 0xEC, 0x20}, 4, Relative::kNone, 0, false},
    {"sub rsp, imm32", {0x48, 0x81, 0xEC, 0, 1, 0, 0}, 7, Relative::kNone, 0, false},
    {"mov [rsp+8], rbx", {0x48, 0x89, 0x5C, 0x24, 0x08}, 5, Relative::kNone, 0, false},
    {"mov rax, [rbp+disp32]", {0x48, 0x8B, 0x85, 0, 1, 0, 0}, 7, Relative::kNone, 0, false},
    {"mov rax, fs:0x28", {0x64, 0x48, 0x8B, 0x04, 0x25, 0x28, 0, 0, 0}, 9, Relative::kNone, 0,
     false},
    {"mov eax, imm32", {0xB8, 1, 2, 3, 4}, 5, Relative::kNone, 0, false},
    {"mov ax, imm16", {0x66, 0xB8, 1, 2}, 4, Relative::kNone, 0, false},
    {"mov rax, imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, Relative::kNone, 0, false},
    {"mov rax, imm32 (C7)", {0x48, 0xC7, 0xC0, 1, 2, 3, 4}, 7, Relative::kNone, 0, false},
    {"mov word [rdi], imm16", {0x66, 0xC7, 0x07, 1, 2}, 5, Relative::kNone, 0, false},
    {"REX before 66 is dropped", {0x48, 0x66, 0xB8, 1, 2}, 5, Relative::kNone, 0, false},
    {"test byte [rdi+8], 1", {0xF6, 0x47, 0x08, 0x01}, 4, Relative::kNone, 0, false},
    {"test edi, imm32", {0xF7, 0xC7, 1, 2, 3, 4}, 6, Relative::kNone, 0, false},
    {"neg eax", {0xF7, 0xD8}, 2, Relative::kNone, 0, false},
    {"mov eax, moffs64", {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, Relative::kNone, 0, false},
    {"mov eax, moffs32", {0x67, 0xA1, 1, 2, 3, 4}, 6, Relative::kNone, 0, false},
    {"enter", {0xC8, 0x10, 0x00, 0x00}, 4, Relative::kNone, 0, false},
    {"nopw", {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}, 6, Relative::kNone, 0, false},
    {"nopl disp32", {0x0F, 0x1F, 0x80, 0, 0, 0, 0}, 7, Relative::kNone, 0, false},
    {"lock cmpxchg [rdi], rcx", {0xF0, 0x48, 0x0F, 0xB1, 0x0F}, 5, Relative::kNone, 0, false},
    {"movzx r8d, al", {0x44, 0x0F, 0xB6, 0xC0}, 4, Relative::kNone, 0, false},
    {"movaps [rsp+16], xmm6", {0x0F, 0x29, 0x74, 0x24, 0x10}, 5, Relative::kNone, 0, false},
    {"pshufd xmm0, xmm1, 0", {0x66, 0x0F, 0x70, 0xC1, 0x00}, 5, Relative::kNone, 0, false},
    {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, Relative::kNone, 0, false},
    {"palignr (0F 3A)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, Relative::kNone, 0, false},
    {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, Relative::kNone, 0, false},
    {"vmovdqu xmm0, [rdi]", {0xC5, 0xFA, 0x6F, 0x07}, 4, Relative::kNone, 0, false},
    {"vpalignr (VEX 0F 3A)", {0xC4, 0xE3, 0x79, 0x0F, 0xC1, 0x08}, 6, Relative::kNone, 0, false},
    {"syscall", {0x0F, 0x05}, 2, Relative::kNone, 0, false},
    {"mov rax, [rip+d]", {0x48, 0x8B, 0x05, 1, 0, 0, 0}, 7, Relative::kMemory, 3, false},
    {"lea rcx, [rip+d]", {0x48, 0x8D, 0x0D, 1, 0, 0, 0}, 7, Relative::kMemory, 3, false},
    {"mov dword [rip+d], imm32", {0xC7, 0x05, 1, 0, 0, 0, 9, 9, 9, 9}, 10, Relative::kMemory, 2,
     false},
    {"lock add [rip+d], imm8", {0xF0, 0x83, 0x05, 1, 0, 0, 0, 1}, 8, Relative::kMemory, 3, false},
    {"vmovsd xmm0, [rip+d]", {0xC5, 0xFB, 0x10, 0x05, 1, 0, 0, 0}, 8, Relative::kMemory, 4, false},
    {"call rel32", {0xE8, 1, 0, 0, 0}, 5, Relative::kBranch32, 1, false},
    {"jne rel32", {0x0F, 0x85, 1, 0, 0, 0}, 6, Relative::kBranch32, 2, false},
    {"jmp rel32", {0xE9, 1, 0, 0, 0}, 5, Relative::kBranch32, 1, true},
    {"jmp [rip+d]", {0xFF, 0x25, 1, 0, 0, 0}, 6, Relative::kMemory, 2, true},
    {"call [rip+d]", {0xFF, 0x15, 1, 0, 0, 0}, 6, Relative::kMemory, 2, false},
    {"jmp rax", {0xFF, 0xE0}, 2, Relative::kNone, 0, true},
    {"ret", {0xC3}, 1, Relative::kNone, 0, true},
    {"ret imm16", {0xC2, 0x08, 0x00}, 3, Relative::kNone, 0, true},
    {"ud2", {0x0F, 0x0B}, 2, Relative::kNone, 0, true},
    {"jmp rel8", {0xEB, 0x05}, 2, Relative::kBranch8, 1, true},
    {"jo rel8", {0x70, 0x05}, 2, Relative::kBranch8, 1, false},
    {"loop", {0xE2, 0x05}, 2, Relative::kBranch8, 1, false},
    {"jrcxz", {0xE3, 0x05}, 2, Relative::kBranch8, 1, false},
};

TEST(X86Decode, KnownInstructions) {
  // For "lock add [rip+d], imm8" the bytes are prefix, opcode, ModRM, 4 displacement bytes and 1
  // immediate byte: length 8, with the displacement at offset 3. The field is therefore not simply
  // the last four bytes.
  for (const KnownCase& c : kKnown) {
    SCOPED_TRACE(c.name);
    // Trailing bytes must not change the result.
    Bytes code = c.bytes;
    // With eight more readable bytes, a decoder that took the end of the buffer for the end of the
    // instruction would report too great a length.
    code.insert(code.end(), 8, 0xCC);
    Instruction insn;
    // The variable is declared outside the macro because the checks below need it. A throw here
    // ends the whole test, so later rows are not checked, whereas the EXPECT lines let the loop go
    // on.
    ASSERT_NO_THROW(insn = Decode(code.data(), 0, code.size()));
    EXPECT_EQ(insn.length, c.length);
    EXPECT_EQ(insn.relative, c.relative);
    if (c.relative != Relative::kNone) {
      EXPECT_EQ(insn.relativeOffset, c.relativeOffset);
    }
    EXPECT_EQ(insn.endsFlow, c.endsFlow);
  }
}

TEST(X86Decode, DecodesAtAnOffsetWithinTheBuffer) {
  const Bytes code = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x8B, 0x05, 1, 0, 0, 0};
  // Decoding starts after push rbp (1 byte) and mov rbp, rsp (3 bytes).
  Instruction insn = Decode(code.data(), 4, code.size());
  EXPECT_EQ(insn.length, 7u);
  // Counted from the start of the instruction: REX, opcode and ModRM come before the displacement.
  EXPECT_EQ(insn.relativeOffset, 3u);
  // Counted from the start of the buffer instead: 4 for the instruction plus 1 for its REX prefix.
  // Mixing up the two bases goes unnoticed when decoding at offset 0, which is why this test uses
  // another offset.
  EXPECT_EQ(insn.opcodeOffset, 5u);
}

TEST(X86Decode, RefusesWhatItDoesNotKnow) {
  // The offset in an unknown-opcode message is that of the opcode, not of the instruction: 66 48
  // D6 is reported at offset 2. For 0F and VEX encodings it is the offset of the escape or VEX
  // byte. The last row has fifteen prefixes and one opcode, 16 bytes in all, one over the
  // architectural limit.
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"invalid in 64-bit mode", {0x06}, "unknown opcode 0x06 at offset 0"},
      {"after prefixes", {0x66, 0x48, 0xD6}, "unknown opcode 0xd6 at offset 2"},
      {"3DNow!", {0x0F, 0x0F, 0xC1, 0x9E}, "unknown opcode 0x0f 0x0f at offset 0"},
      {"EVEX", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x07}, "unknown opcode 0x62 at offset 0"},
      {"VEX map 5", {0xC4, 0xE5, 0x79, 0x10, 0xC1}, "unknown opcode 0xc4 0x10 at offset 0"},
      {"truncated ModRM", {0x48, 0x8B}, "runs past the readable code"},
      {"truncated immediate", {0x48, 0xB8, 1, 2, 3}, "runs past the readable code"},
      {"fifteen prefixes and an opcode", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                          0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
       "longer than 15 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No padding is added here, unlike in the other table tests: the truncated rows need the
    // buffer to end in the middle of an instruction.
    std::string error = ErrorOf([&] { Decode(c.bytes.data(), 0, c.bytes.size()); });
    EXPECT_TRUE(Contains(error, c.error)) << error;
  }
}

TEST(X86Decode, PrologueLengthCoversTheJumpWithWholeInstructions) {
  const struct {
    const char* name;
    Bytes bytes;
    size_t covered;  // 0: refused
    const char* error;
  } cases[] = {
      // endbr64; push rbp; mov rbp, rsp; push rbx; sub rsp, 0x18; mov ...
      {"frame set-up",
       {0xF3, 0x0F, 0x1E, 0xFA, 0x55, 0x48, 0x89, 0xE5, 0x53, 0x48, 0x83, 0xEC, 0x18, 0x89, 0x7D,
        0xEC, 0xC3},
       16, ""},
      // mov eax, [rip+d]; add eax, edi; mov [rip+d], eax; ...
      {"ends exactly at 14",
       {0x8B, 0x05, 1, 0, 0, 0, 0x01, 0xF8, 0x89, 0x05, 1, 0, 0, 0, 0xC3},
       14, ""},
      {"ret right after 14 bytes",
       {0x48, 0x8B, 0x05, 1, 0, 0, 0, 0x48, 0x03, 0x05, 1, 0, 0, 0, 0xC3},
       14, ""},
      // push rbp; test edi, edi; je rel8 (out of the moved bytes); lea eax, [rdi+1]; ...
      {"rel8 branch", {0x55, 0x85, 0xFF, 0x74, 0x10, 0x8D, 0x47, 0x01, 0x8D, 0x47, 0x01, 0x8D,
                       0x47, 0x01},
       14, ""},
      {"jrcxz in a later instruction",
       {0x48, 0x89, 0xE5, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xE5, 0x0F, 0x05, 0xE3, 0x00},
       14, ""},
      {"ret before 14 bytes", {0x31, 0xC0, 0xC3, 0xCC}, 0, "ends at offset 3"},
      {"unknown opcode", {0x55, 0x48, 0x89, 0xE5, 0x06}, 0, "unknown opcode 0x06 at offset 4"},
      {"branch back to an instruction", {0x90, 0x90, 0x0F, 0x84, 0xF9, 0xFF, 0xFF, 0xFF, 0x90,
                                         0x90, 0x90, 0x90, 0x90, 0x90},
       14, ""},
      {"branch into the middle of an instruction",
       {0x90, 0x90, 0x0F, 0x84, 0xFB, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90},
       0, "lands at offset 3, in the middle of an instruction"},
      {"rel8 branch into the middle of an instruction",
       {0x75, 0x01, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xE5, 0x48, 0x89, 0xE5},
       0, "lands at offset 3"},
      {"branch to its own start is a call",
       {0x90, 0x90, 0x0F, 0x84, 0xF8, 0xFF, 0xFF, 0xFF, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90},
       14, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes code = c.bytes;
    code.insert(code.end(), 16, 0xCC);
    size_t covered = 0;
    std::string error = ErrorOf([&] { covered = PrologueLength(code.data(), code.size(), 14); });
    if (c.covered) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(covered, c.covered);
    } else {
      EXPECT_TRUE(Contains(error, c.error)) << error;
    }
  }
}

// The field's value read back as the address it points at, for an instruction placed at `at`.
uintptr_t PointedAt(const uint8_t* instruction, uintptr_t at, const Instruction& insn) {
  // The field can lie at an unaligned address, so it is copied out. It is signed, and widening it
  // before the addition makes negative displacements point backwards.
  int32_t field;
  std::memcpy(&field, instruction + insn.relativeOffset, 4);
  // Displacements count from the end of the whole instruction, including an immediate after the
  // field. The 10-byte mov dword at offset 19 in the next test, with field 0x20, points at 19 + 10
  // + 32 = 61.
  return at + insn.length + static_cast<intptr_t>(field);
}

TEST(X86Relocate, RelativeOperandsKeepTheirDestination) {
  // call rel32; mov rax, [rip+d]; nop; jne rel32; mov dword [rip+d], imm32; push rbp
  const Bytes code = {0xE8, 0x20, 0, 0, 0,    0x48, 0x8B, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 0x90,
                      0x0F, 0x85, 0, 1, 0, 0, 0xC7, 0x05, 0x20, 0, 0, 0,    7,    7,    7,
                      7,    0x55};
  const auto origin = reinterpret_cast<uintptr_t>(code.data());
  for (intptr_t shift : {intptr_t{0x10000}, intptr_t{-0x7000000}}) {
    SCOPED_TRACE(shift);
    const uintptr_t destination = origin + shift;
    const Bytes moved = Relocate(code.data(), code.size(), destination);
    ASSERT_EQ(moved.size(), code.size());
    for (size_t at = 0; at < code.size();) {
      Instruction insn = Decode(code.data(), at, code.size());
      if (insn.relative == Relative::kNone) {
        EXPECT_TRUE(std::equal(code.begin() + at, code.begin() + at + insn.length,
                               moved.begin() + at))
            << "offset " << at;
      } else {
        EXPECT_EQ(PointedAt(moved.data() + at, destination + at, insn),
                  PointedAt(code.data() + at, origin + at, insn))
            << "offset " << at;
      }
      at += insn.length;
    }
  }
}

TEST(X86Relocate, WritesTheAdjustedDisplacement) {
  const Bytes code = {0xE8, 0x00, 0x00, 0x00, 0x00};  // call next instruction
  const auto origin = reinterpret_cast<uintptr_t>(code.data());
  // The call moves up by 0x100 while its target stays, so the field becomes 0 - 0x100 =
  // 0xFFFFFF00, stored low byte first.
  EXPECT_EQ(Relocate(code.data(), code.size(), origin + 0x100),
            (Bytes{0xE8, 0x00, 0xFF, 0xFF, 0xFF}));
}

TEST(X86Relocate, RefusesADestinationOutOfReach) {
  const Bytes code = {0x48, 0x8B, 0x05, 0, 0, 0, 0};
  const auto origin = reinterpret_cast<uintptr_t>(code.data());
  // A move of 3 GB would need a displacement of -3 GB, beyond what a signed 32-bit field can hold.
  // The ull suffix matters, because 3 << 30 does not fit in an int.
  std::string error = ErrorOf([&] { Relocate(code.data(), code.size(), origin + (3ull << 30)); });
  EXPECT_TRUE(Contains(error, "more than 2 GB")) << error;
  EXPECT_TRUE(Contains(error, "opcode 0x8b at offset 1")) << error;
}

// Hand-assembled int f(int) with a branch in its first 14 bytes, and what it returns.
struct BranchCase {
  const char* name;
  Bytes code;
  bool leaves;  // a branch lands outside the moved bytes, so the far copy must differ
  std::vector<std::pair<int, int>> calls;  // argument, result
};

const BranchCase kBranchCases[] = {
    // test edi, edi; jz 20; lea eax, [rdi+1]; 7 nops; ret; 5 int3; 20: mov eax, 42; ret
    {"jz rel8 out", {0x85, 0xFF, 0x74, 0x10, 0x8D, 0x47, 0x01, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                     0x90, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xB8, 0x2A, 0, 0, 0, 0xC3},
     true, {{0, 42}, {5, 6}}},
    // test edi, edi; jnz 9; mov edi, 41; 9: lea eax, [rdi+1]; 2 nops; ret
    {"jnz rel8 in", {0x85, 0xFF, 0x75, 0x05, 0xBF, 0x29, 0, 0, 0, 0x8D, 0x47, 0x01, 0x90, 0x90,
                     0xC3},
     false, {{0, 42}, {5, 6}}},
    // test edi, edi; jz rel32 20; lea eax, [rdi+1]; 3 nops; ret; 5 int3; 20: mov eax, 42; ret
    {"jz rel32 out", {0x85, 0xFF, 0x0F, 0x84, 0x0C, 0, 0, 0, 0x8D, 0x47, 0x01, 0x90, 0x90, 0x90,
                      0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xB8, 0x2A, 0, 0, 0, 0xC3},
     true, {{0, 42}, {5, 6}}},
    // test edi, edi; jnz rel32 13; mov edi, 41; 13: lea eax, [rdi+1]; ret
    {"jnz rel32 in", {0x85, 0xFF, 0x0F, 0x85, 0x05, 0, 0, 0, 0xBF, 0x29, 0, 0, 0, 0x8D, 0x47,
                      0x01, 0xC3},
     false, {{0, 42}, {5, 6}}},
    // lea eax, [rdi+1]; 9 nops; jmp 20; 6 int3; 20: ret
    {"jmp rel8 out", {0x8D, 0x47, 0x01, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                      0xEB, 0x06, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xC3},
     true, {{5, 6}}},
    // lea eax, [rdi+1]; 6 nops; jmp rel32 20; 6 int3; 20: ret
    {"jmp rel32 out", {0x8D, 0x47, 0x01, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0x06, 0, 0, 0,
                       0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xC3},
     true, {{5, 6}}},
    // mov eax, edi; call 20; 7 nops; ret; 5 int3; 20: add eax, 1; ret
    {"call rel32 out", {0x89, 0xF8, 0xE8, 0x0D, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                        0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x83, 0xC0, 0x01, 0xC3},
     true, {{5, 6}}},
    // xor eax, eax; mov ecx, edi; 4: add eax, 2; loop 4; 5 nops; ret
    {"loop back in", {0x31, 0xC0, 0x89, 0xF9, 0x83, 0xC0, 0x02, 0xE2, 0xFB, 0x90, 0x90, 0x90,
                      0x90, 0x90, 0xC3},
     false, {{1, 2}, {3, 6}}},
    // mov ecx, edi; lea eax, [rdi+1]; jrcxz 20; 7 nops; ret; 5 int3; 20: mov eax, 42; ret
    {"jrcxz out", {0x89, 0xF9, 0x8D, 0x47, 0x01, 0xE3, 0x0D, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                   0x90, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xB8, 0x2A, 0, 0, 0, 0xC3},
     true, {{0, 42}, {5, 6}}},
};

// Writes `bytes` at `at` (a page of its own) and makes it read+execute.
void PlaceCode(uint8_t* at, const Bytes& bytes) {
  const size_t page = PageSize();
  ASSERT_EQ(mprotect(at, page, PROT_READ | PROT_WRITE), 0);
  std::memcpy(at, bytes.data(), bytes.size());
  ASSERT_EQ(mprotect(at, page, PROT_READ | PROT_EXEC), 0);
}

// The relocated first instructions of `original` run at `at`, then jump back behind them.
Bytes CopyRunningAt(const uint8_t* original, size_t covered, uint8_t* at) {
  subhook::CodeBuffer copy;
  copy.Append(Relocate(original, covered, reinterpret_cast<uintptr_t>(at)));
  subhook::EmitStacklessJump(copy, reinterpret_cast<uintptr_t>(original + covered));
  PlaceCode(at, copy.bytes());
  return copy.bytes();
}

// Each branch form, moved next to the function and more than 2 GB away from it, runs as the
// original did. The original's moved bytes are int3 by then: a branch that should have stayed in
// the copy but went back there traps.
TEST(X86Relocate, RelocatedBranchesRunAsTheOriginal) {
  const auto self = reinterpret_cast<uintptr_t>(&PlaceCode);
  for (const BranchCase& c : kBranchCases) {
    SCOPED_TRACE(c.name);
    subhook::NearCodePage original(self);
    subhook::NearCodePage near(self);
    std::unique_ptr<Pages> far = FarPages(1);
    Bytes code = c.code;
    code.resize(32, 0xCC);
    PlaceCode(original.data(), code);
    const size_t covered = PrologueLength(original.data(), code.size(), 14);
    for (const auto& [argument, result] : c.calls)
      ASSERT_EQ(As<int(int)>(original.data())(argument), result) << argument;

    const Bytes nearCopy = CopyRunningAt(original.data(), covered, near.data());
    Bytes farCopy;
    if (far) farCopy = CopyRunningAt(original.data(), covered, far->begin());
    Bytes trapped = code;
    std::fill(trapped.begin(), trapped.begin() + static_cast<ptrdiff_t>(covered), 0xCC);
    PlaceCode(original.data(), trapped);
    for (const auto& [argument, result] : c.calls) {
      EXPECT_EQ(As<int(int)>(near.data())(argument), result) << "near, " << argument;
      if (far) {
        EXPECT_EQ(As<int(int)>(far->begin())(argument), result) << "far, " << argument;
      }
    }
    if (!far) continue;
    if (c.leaves) {
      EXPECT_GT(farCopy.size(), nearCopy.size());
    } else {
      EXPECT_EQ(farCopy, nearCopy);
    }
  }
}

}  // namespace
}  // namespace subhook_test
