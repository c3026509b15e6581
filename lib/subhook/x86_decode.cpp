// Instruction-length decoding from two opcode maps, and the relocation of a prologue.
#include "x86_decode.h"

#include <cstring>
#include <utility>

#include "error.h"
#include "x86_emit.h"

namespace subhook::x86 {
namespace {

constexpr size_t kMaxInstructionLength = 15;

// The one-byte and 0F opcode maps of 64-bit mode, one letter per opcode, sixteen to a row:
//   .  unknown or invalid: refused       n  no operand bytes
//   M  ModRM                             B  ModRM, imm8             Z  ModRM, imm16/32
//   b  imm8                              w  imm16                   z  imm16/32
//   v  imm16/32/64 (mov reg, imm)        e  imm16, imm8 (enter)     m  moffs: 8 bytes, 4 with 67
//   g  group 3: ModRM, plus an immediate only for test (/0, /1)
//   r  rel8 branch                       R  rel32 branch
//   p  legacy prefix                     x  REX prefix              V  VEX prefix (C4, C5)
//   E  escape to the 0F map              3  escape to 0F 38 (ModRM) or 0F 3A (ModRM, imm8)
constexpr char kOneByteMap[] =
    // 0123456789ABCDEF
    "MMMMbz..MMMMbz.E"   // 0x
    "MMMMbz..MMMMbz.."   // 1x
    "MMMMbzp.MMMMbzp."   // 2x
    "MMMMbzp.MMMMbzp."   // 3x
    "xxxxxxxxxxxxxxxx"   // 4x  REX
    "nnnnnnnnnnnnnnnn"   // 5x  push, pop
    "...MppppzZbBnnnn"   // 6x  62 starts EVEX, which is not known
    "rrrrrrrrrrrrrrrr"   // 7x  jcc rel8
    "BZ.BMMMMMMMMMMMM"   // 8x
    "nnnnnnnnnn.nnnnn"   // 9x
    "mmmmnnnnbznnnnnn"   // Ax
    "bbbbbbbbvvvvvvvv"   // Bx
    "BBwnVVBZenwnnb.n"   // Cx
    "MMMM...nMMMMMMMM"   // Dx  D8-DF x87
    "rrrrbbbbRR.rnnnn"   // Ex  loop, jrcxz, in, out, call, jmp
    "pnppnnggnnnnnnMM";  // Fx
constexpr char kTwoByteMap[] =
    // 0123456789ABCDEF
    "MMMM.nnnnn.n.Mn."   // 0F 0x  0F 0F (3DNow!) is not known
    "MMMMMMMMMMMMMMMM"   // 1x  SSE moves, hint nops, endbr64
    "MMMM....MMMMMMMM"   // 2x
    "nnnnnn.n3.3....."   // 3x
    "MMMMMMMMMMMMMMMM"   // 4x  cmovcc
    "MMMMMMMMMMMMMMMM"   // 5x
    "MMMMMMMMMMMMMMMM"   // 6x
    "BBBBMMMnMM..MMMM"   // 7x
    "RRRRRRRRRRRRRRRR"   // 8x  jcc rel32
    "MMMMMMMMMMMMMMMM"   // 9x  setcc
    "nnnMBM..nnnMBMMM"   // Ax
    "MMMMMMMMMMBMMMMM"   // Bx
    "MMBMBBBMnnnnnnnn"   // Cx  C8-CF bswap
    "MMMMMMMMMMMMMMMM"   // Dx
    "MMMMMMMMMMMMMMMM"   // Ex
    "MMMMMMMMMMMMMMMM";  // Fx
static_assert(sizeof kOneByteMap == 257 && sizeof kTwoByteMap == 257, "16 rows of 16");

int32_t ReadInt32(const uint8_t* field) {
  int32_t value;
  std::memcpy(&value, field, sizeof value);
  return value;
}

// "opcode 0x0f 0x0b at offset 3", for messages.
std::string Describe(const Instruction& insn) {
  std::string text = "opcode";
  for (size_t i = 0; i < insn.opcodeSize; ++i) text += " " + Hex(insn.opcode[i], 2);
  return text + " at offset " + std::to_string(insn.opcodeOffset);
}

// Walks one instruction starting at code[start], reading nothing at or past code[size].
class Decoder {
 public:
  Decoder(const uint8_t* code, size_t start, size_t size)
      : code_(code), start_(start), pos_(start), size_(size) {}

  Instruction Run() {
    ReadPrefixes();
    insn_.opcodeOffset = pos_;
    uint8_t op = Opcode();
    char kind = kOneByteMap[op];
    if (kind == 'E')
      TwoByte();
    else if (kind == 'V')
      Vex(op);
    else
      Operands(kind);
    insn_.length = pos_ - start_;
    insn_.endsFlow = EndsFlow();
    return insn_;
  }

 private:
  uint8_t Next() {
    if (pos_ - start_ >= kMaxInstructionLength) Refuse("is longer than 15 bytes");
    if (pos_ >= size_) Refuse("runs past the readable code");
    return code_[pos_++];
  }

  [[noreturn]] void Refuse(const char* why) const {
    throw Error("the instruction at offset " + std::to_string(start_) + " " + why);
  }

  void Skip(size_t count) {
    while (count-- > 0) Next();
  }

  uint8_t Opcode() {
    uint8_t byte = Next();
    insn_.opcode[insn_.opcodeSize++] = byte;
    return byte;
  }

  // A legacy prefix after REX cancels it, as the processor does.
  void ReadPrefixes() {
    for (;;) {
      if (pos_ >= size_) Refuse("runs past the readable code");
      uint8_t byte = code_[pos_];
      char kind = kOneByteMap[byte];
      if (kind == 'p') {
        operand16_ = operand16_ || byte == 0x66;
        address32_ = address32_ || byte == 0x67;
        rexW_ = false;
      } else if (kind == 'x') {
        rexW_ = (byte & 0x08) != 0;
      } else {
        return;
      }
      Next();
    }
  }

  void TwoByte() {
    uint8_t op = Opcode();
    char kind = kTwoByteMap[op];
    if (kind != '3') return Operands(kind);
    Opcode();
    ModRM();
    if (op == 0x3A) Skip(1);
  }

  // C5 carries one payload byte and implies the 0F map; C4 carries two and names its map.
  void Vex(uint8_t lead) {
    unsigned map = 1;
    if (lead == 0xC4) {
      map = Next() & 0x1F;
      Next();
    } else {
      Next();
    }
    uint8_t op = Opcode();
    char kind = map == 1 ? kTwoByteMap[op] : map == 2 ? 'M' : map == 3 ? 'B' : '.';
    if (kind != 'M' && kind != 'B' && kind != 'n') Unknown();
    Operands(kind);
  }

  void Operands(char kind) {
    switch (kind) {
      case 'n': return;
      case 'M': return ModRM();
      case 'B': ModRM(); return Skip(1);
      case 'Z': ModRM(); return Skip(ImmZ());
      case 'b': return Skip(1);
      case 'w': return Skip(2);
      case 'z': return Skip(ImmZ());
      case 'v': return Skip(rexW_ ? 8 : operand16_ ? 2 : 4);
      case 'e': return Skip(3);
      case 'm': return Skip(address32_ ? 4 : 8);
      case 'g': return GroupThree();
      case 'r': return RelativeField(Relative::kBranch8, 1);
      case 'R': return RelativeField(Relative::kBranch32, 4);
      default: Unknown();
    }
  }

  // F6 /0 and /1 are test r/m8, imm8 and F7 /0 and /1 test r/m, imm16/32; the rest of the group
  // (not, neg, mul, div) has no immediate.
  void GroupThree() {
    ModRM();
    if (Reg() >= 2) return;
    Skip(insn_.opcode[insn_.opcodeSize - 1] == 0xF6 ? 1 : ImmZ());
  }

  void ModRM() {
    modrm_ = Next();
    int mod = modrm_ >> 6;
    int rm = modrm_ & 7;
    if (mod == 3) return;
    if (rm == 4) {
      uint8_t sib = Next();
      if (mod == 0 && (sib & 7) == 5) return Skip(4);  // [index*scale + disp32], no base
    } else if (mod == 0 && rm == 5) {
      return RelativeField(Relative::kMemory, 4);  // [rip + disp32]
    }
    Skip(mod == 1 ? 1 : mod == 2 ? 4 : 0);
  }

  void RelativeField(Relative kind, size_t size) {
    insn_.relative = kind;
    insn_.relativeOffset = pos_ - start_;
    Skip(size);
  }

  // REX.W keeps a 32-bit immediate (sign-extended); only 66 alone shrinks it.
  size_t ImmZ() const { return operand16_ && !rexW_ ? 2 : 4; }
  int Reg() const { return (modrm_ >> 3) & 7; }

  bool EndsFlow() const {
    uint8_t first = insn_.opcode[0];
    if (insn_.opcodeSize == 2) return first == 0x0F && insn_.opcode[1] == 0x0B;  // ud2
    if (insn_.opcodeSize != 1) return false;
    switch (first) {
      case 0xC2: case 0xC3: case 0xCA: case 0xCB: case 0xE9: case 0xEB: return true;
      case 0xFF: return Reg() == 4 || Reg() == 5;  // jmp r/m, jmp far
      default: return false;
    }
  }

  [[noreturn]] void Unknown() const { throw Error("unknown " + Describe(insn_)); }

  const uint8_t* code_;
  size_t start_;
  size_t pos_;
  size_t size_;
  bool operand16_ = false;
  bool address32_ = false;
  bool rexW_ = false;
  uint8_t modrm_ = 0;
  Instruction insn_;
};

// Points a disp32 field, copied from an instruction ending at `oldEnd`, at the same address from
// an instruction ending at `newEnd`.
void Retarget(uint8_t* field, uintptr_t oldEnd, uintptr_t newEnd, const Instruction& insn) {
  int64_t destination = static_cast<int64_t>(oldEnd) + ReadInt32(field);
  int64_t displacement = destination - static_cast<int64_t>(newEnd);
  if (!FitsInt32(displacement))
    throw Error("the trampoline is more than 2 GB from the address that " + Describe(insn) +
                " refers to");
  int32_t value = static_cast<int32_t>(displacement);
  std::memcpy(field, &value, sizeof value);
}

bool IsBranch(const Instruction& insn) {
  return insn.relative == Relative::kBranch8 || insn.relative == Relative::kBranch32;
}

// Where a branch at `at` lands, as an offset from the start of the code (negative: before it).
int64_t BranchTarget(const uint8_t* code, size_t at, const Instruction& insn) {
  const uint8_t* field = code + at + insn.relativeOffset;
  const bool short8 = insn.relative == Relative::kBranch8;
  const int64_t rel = short8 ? static_cast<int8_t>(*field) : ReadInt32(field);
  return static_cast<int64_t>(at + insn.length) + rel;
}

// How a relocated instruction is written. Branches are rewritten whatever their size: a rel8
// copied as it is would land next to the copy instead of where it meant, so each becomes a rel32
// form or, when its target is out of rel32 reach of the trampoline, an absolute one.
enum class Form {
  kCopy,  // the bytes, a [rip + disp32] operand re-aimed
  kNear,  // a branch with a rel32 field as its last four bytes
  kFar,   // a branch through an absolute address
};

// One instruction of the moved code: where it was, where it goes and how it is written.
struct Piece {
  size_t at = 0;
  Instruction insn;
  Form form = Form::kCopy;
  int64_t target = 0;    // branches: the offset they land at, in the original code
  bool inside = false;   // branches: landing inside the moved bytes (not at their start)
  size_t newAt = 0;
  size_t newSize = 0;
};

bool IsCall(const Instruction& insn) { return insn.opcodeSize == 1 && insn.opcode[0] == 0xE8; }
bool IsJump(const Instruction& insn) {
  return insn.opcodeSize == 1 && (insn.opcode[0] == 0xE9 || insn.opcode[0] == 0xEB);
}
// loop, loope, loopne and jrcxz exist with rel8 only and have no opposite: their far and near
// forms branch over a jump.
bool IsLoop(const Instruction& insn) {
  return insn.opcodeSize == 1 && insn.opcode[0] >= 0xE0 && insn.opcode[0] <= 0xE3;
}
// The condition of a jcc: the low four bits of 70-7F and of 0F 80-8F alike.
uint8_t ConditionCode(const Instruction& insn) { return insn.opcode[insn.opcodeSize - 1] & 0x0F; }
size_t PrefixCount(const Piece& piece) { return piece.insn.opcodeOffset - piece.at; }

size_t FormSize(const Piece& piece) {
  const Instruction& insn = piece.insn;
  if (piece.form == Form::kCopy) return insn.length;
  const bool far = piece.form == Form::kFar;
  const size_t jump = far ? kAbsoluteJumpSize : kRelativeJumpSize;
  if (IsCall(insn)) return far ? 16 : 5;  // call [rip+2]; jmp +8; address | call rel32
  if (IsJump(insn)) return jump;          // jmp [rip+0]; address | jmp rel32
  if (IsLoop(insn)) return PrefixCount(piece) + 4 + jump;  // loop +2; jmp +jump; jump
  return far ? 2 + jump : 6;              // j!cc +14; jmp [rip+0]; address | jcc rel32
}

// Writes a branch in its form. `destination` is where it lands at run time; a near form's rel32
// counts from `end`, the run-time address right after the piece.
void EmitBranch(CodeBuffer& out, const uint8_t* code, const Piece& piece, uint64_t destination,
                uint64_t end) {
  const Instruction& insn = piece.insn;
  const bool far = piece.form == Form::kFar;
  if (IsCall(insn) && far) {
    // The return address is the short jump, which steps over the address.
    out.Bytes({0xFF, 0x15, 2, 0, 0, 0, 0xEB, 0x08});
    out.U64(destination);
    return;
  }
  if (IsCall(insn)) {
    out.Bytes({0xE8});
  } else if (IsJump(insn)) {
    if (far) return EmitStacklessJump(out, destination);
    out.Bytes({0xE9});
  } else if (IsLoop(insn)) {
    // The address-size prefix picks ecx or rcx: it stays.
    for (size_t i = 0; i < PrefixCount(piece); ++i) out.Bytes({code[piece.at + i]});
    const uint8_t over = static_cast<uint8_t>(far ? kAbsoluteJumpSize : kRelativeJumpSize);
    out.Bytes({insn.opcode[0], 0x02, 0xEB, over});
    if (far) return EmitStacklessJump(out, destination);
    out.Bytes({0xE9});
  } else if (far) {
    // The opposite condition steps over the jump.
    out.Bytes({static_cast<uint8_t>(0x70 | (ConditionCode(insn) ^ 1)), kAbsoluteJumpSize});
    return EmitStacklessJump(out, destination);
  } else {
    out.Bytes({0x0F, static_cast<uint8_t>(0x80 | ConditionCode(insn))});
  }
  out.U32(static_cast<uint32_t>(destination - end));
}

// The instructions of code[0, length), each with the target of its branch, if it has one.
// Throws Error for a branch into the middle of one of them.
std::vector<Piece> Pieces(const uint8_t* code, size_t length) {
  std::vector<Piece> pieces;
  for (size_t at = 0; at < length;) {
    Piece piece;
    piece.at = at;
    piece.insn = Decode(code, at, length);
    at += piece.insn.length;
    pieces.push_back(piece);
  }
  for (Piece& piece : pieces) {
    if (!IsBranch(piece.insn)) continue;
    piece.form = Form::kNear;
    piece.target = BranchTarget(code, piece.at, piece.insn);
    // A branch to the very start is a fresh call of the function: it goes through the jump.
    piece.inside = piece.target > 0 && piece.target < static_cast<int64_t>(length);
    if (!piece.inside) continue;
    bool boundary = false;
    for (const Piece& other : pieces)
      boundary = boundary || static_cast<int64_t>(other.at) == piece.target;
    if (!boundary)
      throw Error("the branch at offset " + std::to_string(piece.at) + " lands at offset " +
                  std::to_string(piece.target) +
                  ", in the middle of an instruction the jump replaces");
  }
  return pieces;
}

// The offset in the relocated code of the instruction that was at `at`.
size_t NewOffset(const std::vector<Piece>& pieces, int64_t at) {
  for (const Piece& piece : pieces)
    if (static_cast<int64_t>(piece.at) == at) return piece.newAt;
  return 0;  // Pieces() let only instruction starts through
}

// Places the pieces one after the other; a branch out of the moved bytes whose rel32 cannot reach
// its target from there takes the far form, which moves everything after it, so the placement
// runs again until nothing changes (forms only ever grow, so it ends).
void Place(std::vector<Piece>& pieces, uintptr_t origin, uintptr_t destination) {
  for (bool changed = true; changed;) {
    changed = false;
    size_t next = 0;
    for (Piece& piece : pieces) {
      piece.newAt = next;
      piece.newSize = FormSize(piece);
      next += piece.newSize;
    }
    for (Piece& piece : pieces) {
      if (piece.form != Form::kNear || piece.inside) continue;
      int64_t end = static_cast<int64_t>(destination + piece.newAt + piece.newSize);
      if (FitsInt32(static_cast<int64_t>(origin) + piece.target - end)) continue;
      piece.form = Form::kFar;
      changed = true;
    }
  }
}

}  // namespace

Instruction Decode(const uint8_t* code, size_t offset, size_t size) {
  return Decoder(code, offset, size).Run();
}

size_t PrologueLength(const uint8_t* code, size_t size, size_t minLength) {
  size_t covered = 0;
  while (covered < minLength) {
    Instruction insn = Decode(code, covered, size);
    if (insn.endsFlow && covered + insn.length < minLength)
      throw Error("the function ends at offset " + std::to_string(covered + insn.length) +
                  ", inside the " + std::to_string(minLength) + " bytes the jump needs");
    covered += insn.length;
  }
  Pieces(code, covered);  // refuses a branch into the middle of one of them
  return covered;
}

std::vector<uint8_t> Relocate(const uint8_t* code, size_t length, uintptr_t destination) {
  const uintptr_t origin = reinterpret_cast<uintptr_t>(code);
  std::vector<Piece> pieces = Pieces(code, length);
  Place(pieces, origin, destination);
  CodeBuffer out;
  for (const Piece& piece : pieces) {
    const uint64_t end = destination + piece.newAt + piece.newSize;
    if (piece.form == Form::kCopy) {
      std::vector<uint8_t> bytes(code + piece.at, code + piece.at + piece.insn.length);
      if (piece.insn.relative == Relative::kMemory)
        Retarget(bytes.data() + piece.insn.relativeOffset, origin + piece.at + piece.insn.length,
                 end, piece.insn);
      out.Append(bytes);
      continue;
    }
    const uint64_t lands = piece.inside ? destination + NewOffset(pieces, piece.target)
                                        : origin + static_cast<uint64_t>(piece.target);
    EmitBranch(out, code, piece, lands, end);
  }
  return out.bytes();
}

}  // namespace subhook::x86
