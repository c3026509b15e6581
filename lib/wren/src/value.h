// NaN-boxed values and the heap object layouts shared by the compiler, interpreter and core.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "wren.h"

namespace wren {

// Buffers inside heap objects allocate through the host's reallocateFn and count towards the
// collector's byte total (defined in memory.cpp).
void* vmAllocate(WrenVM* vm, size_t bytes);
void vmDeallocate(WrenVM* vm, void* memory, size_t bytes);

template <typename T>
struct VmAllocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  WrenVM* vm = nullptr;
  VmAllocator() = default;
  explicit VmAllocator(WrenVM* owner) : vm(owner) {}
  template <typename U>
  VmAllocator(const VmAllocator<U>& other) : vm(other.vm) {}
  T* allocate(size_t n) { return static_cast<T*>(vmAllocate(vm, n * sizeof(T))); }
  void deallocate(T* p, size_t n) { vmDeallocate(vm, p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const VmAllocator<U>& other) const { return vm == other.vm; }
  template <typename U>
  bool operator!=(const VmAllocator<U>& other) const { return vm != other.vm; }
};

template <typename T>
using VmVector = std::vector<T, VmAllocator<T>>;

// A value is one 64-bit word, NaN-boxed. Any double that is not a quiet NaN with the bits of
// kQuietNan set is a number, stored as itself (arithmetic needs no unboxing). The remaining
// words carry everything else: with the sign bit set, the low 48 bits are an Obj pointer
// (x86-64 user addresses fit in 48 bits); without it, the low bits tag null, false, true and
// undefined (the marker of an empty map slot or a not-yet-defined module variable). The NaN
// the hardware's arithmetic produces lacks the second mantissa bit of kQuietNan, so it stays a
// number.
using Value = uint64_t;

constexpr uint64_t kSignBit = 0x8000000000000000ULL;
constexpr uint64_t kQuietNan = 0x7ffc000000000000ULL;
constexpr Value kNull = kQuietNan | 1;
constexpr Value kFalse = kQuietNan | 2;
constexpr Value kTrue = kQuietNan | 3;
constexpr Value kUndefined = kQuietNan | 4;

inline bool isNum(Value v) { return (v & kQuietNan) != kQuietNan; }
inline bool isObj(Value v) { return (v & (kQuietNan | kSignBit)) == (kQuietNan | kSignBit); }
inline bool isNull(Value v) { return v == kNull; }
inline bool isBool(Value v) { return v == kTrue || v == kFalse; }
inline bool isFalsy(Value v) { return v == kFalse || v == kNull; }
inline double asNum(Value v) {
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}
inline Value numVal(double d) {
  Value v;
  std::memcpy(&v, &d, sizeof v);
  return v;
}
inline Value boolVal(bool b) { return b ? kTrue : kFalse; }

enum class ObjType : uint8_t {
  String, List, Map, Range, Fn, Closure, Upvalue, Class, Instance, Foreign, Fiber, Module
};

struct ObjClass;

struct Obj {
  ObjType type;
  bool marked;
  bool hashed;  // strings: hash computed (lazily, on first use as a key)
  ObjClass* classObj;
  Obj* next;
};

template <typename T>
inline T* asObj(Value v) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(v & ~(kSignBit | kQuietNan)));
}
inline Obj* asObjPtr(Value v) { return asObj<Obj>(v); }
inline Value objVal(const void* o) {
  return kSignBit | kQuietNan | static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o));
}
inline bool isObjType(Value v, ObjType t) { return isObj(v) && asObjPtr(v)->type == t; }

// Lengths and counts are kept in 32 bits and handed to hosts as int (wrenGetSlotBytes,
// wrenGetListCount, wrenGetMapCount, map cursors), so nothing may grow past what an int holds:
// passing a limit is a failed allocation (std::bad_alloc), never a wrapped count.
//
// Bytes in one String.
constexpr size_t kMaxStringLength = 0x7fffffff;
// Elements in one List.
constexpr size_t kMaxListCount = 0x7fffffff;
// Entry slots in one Map (so its count stays at three quarters of that or less).
constexpr uint32_t kMaxMapCapacity = uint32_t{1} << 30;
// Bytes of one module's source, one less than a String: the lexer counts offsets and lines
// (one more than the newlines) in ints.
constexpr size_t kMaxSourceLength = kMaxStringLength - 1;

struct ObjString {
  Obj obj;
  uint32_t length;
  uint32_t hash;
  char chars[1];  // length bytes plus a terminating NUL; allocated past the struct
};

struct ObjList {
  Obj obj;
  VmVector<Value> elements;
};

struct MapEntry {
  Value key;
  Value value;
};

struct ObjMap {
  Obj obj;
  uint32_t capacity;
  uint32_t count;
  MapEntry* entries;
};

struct ObjRange {
  Obj obj;
  double from;
  double to;
  bool isInclusive;
};

struct ObjModule;

struct ObjFn {
  Obj obj;
  VmVector<uint8_t> code;
  VmVector<Value> constants;
  VmVector<int> lines;
  ObjModule* module;
  int maxSlots;
  int numUpvalues;
  int arity;
  std::string debugName;
};

struct ObjFiber;

struct ObjUpvalue {
  Obj obj;
  Value* value;
  Value closed;
  ObjUpvalue* nextOpen;
  // While open, the fiber whose stack `value` points into: a closure may outlive every other
  // reference to a fiber that will never run again (one left waiting, or failed), and that
  // stack must live as long as the closure can read it. Null once closed.
  ObjFiber* fiber;
};

struct ObjClass;

struct ObjClosure {
  Obj obj;
  ObjFn* fn;
  // Set when a method is bound and inherited by closures made inside it: the class whose
  // superclass super calls reach, and where the defining class's own fields start.
  ObjClass* superclass;
  int fieldBase;
  int numUpvalues;
  ObjUpvalue* upvalues[1];  // numUpvalues entries allocated past the struct
};

struct ObjFiber;
using PrimitiveFn = bool (*)(WrenVM* vm, Value* args);

// Getter and Setter are Block methods whose whole body reads or writes one field (`x { _x }`,
// `x=(v) { _x = v }`): the interpreter runs them without a call frame. PrimitiveOrBlock
// tries its primitive first and runs its closure when the primitive declines (returns false
// without an error): a fast path for the common case of a core method written in Wren.
enum class MethodType : uint8_t {
  None, Primitive, FunctionCall, Foreign, Block, Getter, Setter, PrimitiveOrBlock
};

struct Method {
  MethodType type = MethodType::None;
  uint8_t field = 0;  // Getter and Setter: the field's index in the instance
  PrimitiveFn primitive = nullptr;  // Primitive and PrimitiveOrBlock
  WrenForeignMethodFn foreign = nullptr;
  ObjClosure* closure = nullptr;  // Block, Getter, Setter and PrimitiveOrBlock
};

struct ObjClass {
  Obj obj;
  ObjClass* superclass;
  int numFields;  // -1 for foreign classes
  VmVector<Method> methods;
  ObjString* name;
  Value attributes;
  WrenForeignMethodFn allocate;
  WrenFinalizerFn finalize;
};

struct ObjInstance {
  Obj obj;
  int numFields;
  Value fields[1];  // numFields entries allocated past the struct
};

struct ObjForeign {
  Obj obj;
  size_t size;
  unsigned char data[1];  // size bytes allocated past the struct
};

// One call in a fiber. stackStart is the frame's slot 0: the receiver (or the closure for a
// function call), then the arguments, then the locals and temporaries the compiler counted
// (see Compiler::numSlots); a frame never reaches past stackStart + fn->maxSlots, and the
// caller's temporaries end where the callee's slot 0 begins, so arguments are passed in place.
// A call's result goes into its slot 0, which becomes the top of the caller's stack.
struct CallFrame {
  const uint8_t* ip;
  ObjClosure* closure;
  Value* stackStart;
};

enum class FiberState : uint8_t { Try, Root, Other };

struct ObjFiber {
  Obj obj;
  Value* stack;
  Value* stackTop;
  size_t stackCapacity;
  // The call frames, innermost last; a plain array so the interpreter can keep a pointer to
  // the running frame and step to its caller on return.
  CallFrame* frames;
  uint32_t numFrames;
  uint32_t frameCapacity;
  ObjUpvalue* openUpvalues;
  ObjFiber* caller;
  Value error;
  FiberState state;
  // A fiber starts on these, in its own allocation: most fibers are short-lived and shallow,
  // and making one then costs a single allocation instead of three. `stack` and `frames`
  // move to the heap when they outgrow them (and never come back); see usesInline*.
  static constexpr size_t kInlineSlots = 8;
  static constexpr uint32_t kInlineFrames = 2;
  CallFrame inlineFrames[kInlineFrames];
  Value inlineStack[kInlineSlots];
  bool usesInlineStack() const { return stack == inlineStack; }
  bool usesInlineFrames() const { return frames == inlineFrames; }
};

struct ObjModule {
  Obj obj;
  VmVector<Value> variables;
  std::vector<std::string> variableNames;
  std::unordered_map<std::string, int> variableIndex;
  std::unordered_map<int, int> implicitLines;  // forward-declared variable -> line of first use
  ObjString* name;  // null for the core module
};

inline bool isString(Value v) { return isObjType(v, ObjType::String); }
inline ObjString* asString(Value v) { return asObj<ObjString>(v); }
inline bool isClass(Value v) { return isObjType(v, ObjType::Class); }
inline bool isClosure(Value v) { return isObjType(v, ObjType::Closure); }
inline bool isList(Value v) { return isObjType(v, ObjType::List); }
inline bool isMap(Value v) { return isObjType(v, ObjType::Map); }
inline bool isRange(Value v) { return isObjType(v, ObjType::Range); }
inline bool isFiber(Value v) { return isObjType(v, ObjType::Fiber); }
inline bool isForeign(Value v) { return isObjType(v, ObjType::Foreign); }
inline bool isInstance(Value v) { return isObjType(v, ObjType::Instance); }

}  // namespace wren
