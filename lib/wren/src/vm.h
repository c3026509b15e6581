// The interpreter state shared by every part of the VM, and the internal functions they use.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "value.h"

struct WrenHandle {
  wren::Value value;
  WrenHandle* prev;
  WrenHandle* next;
};

namespace wren {
struct Compiler;
}

struct WrenVM {
  WrenConfiguration config;

  wren::ObjClass* objectClass = nullptr;
  wren::ObjClass* classClass = nullptr;
  wren::ObjClass* boolClass = nullptr;
  wren::ObjClass* nullClass = nullptr;
  wren::ObjClass* numClass = nullptr;
  wren::ObjClass* stringClass = nullptr;
  wren::ObjClass* listClass = nullptr;
  wren::ObjClass* mapClass = nullptr;
  wren::ObjClass* rangeClass = nullptr;
  wren::ObjClass* fnClass = nullptr;
  wren::ObjClass* fiberClass = nullptr;

  std::vector<wren::ObjModule*> modules;  // registry; index 0 is the core module
  wren::ObjModule* lastModule = nullptr;
  wren::ObjFiber* fiber = nullptr;

  wren::Obj* objects = nullptr;
  // Freed objects of up to kPoolLargest bytes kept for reuse, one list per size class
  // (24, 40, ... bytes: see poolClass in memory.cpp)
  // (linked through Obj::next). Their memory stays the host allocator's; after a collection
  // the lists hold at most the headroom until the next one, so the host never holds more
  // than the next collection's threshold, and wrenCollectGarbage gives it all back.
  static constexpr size_t kPoolStep = 16;
  static constexpr size_t kPoolLargest = 280;  // holds a fiber with its inline stack and frames
  wren::Obj* pool[(kPoolLargest - 24) / kPoolStep + 1] = {};
  size_t pooledBytes = 0;
  // The most the pool takes while a collection sweeps: the headroom the previous collection
  // left. A freed object past it goes straight back to the host, while the sweep still has it
  // in cache, instead of being pooled and then trimmed away.
  size_t poolLimit = SIZE_MAX;
  size_t bytesAllocated = 0;
  size_t nextGC = 0;
  bool gcStress = false;
  std::vector<wren::Obj*> tempRoots;
  wren::Compiler* compiler = nullptr;

  WrenHandle* handles = nullptr;
  wren::Value* apiStack = nullptr;  // start of the slot array inside the current fiber's stack
  // The fiber that the last wrenInterpret or wrenCall started, when that run gave control back
  // to the host without finishing it (see wrenLastRunPending); null otherwise. Only its module
  // name is kept, modules live as long as the VM.
  wren::ObjModule* pendingModule = nullptr;
  // The module of the code that last called Fiber.suspend() in this run: a fiber nested below
  // the run's own one may suspend, and its caller's frames would name the wrong module.
  wren::ObjModule* suspendedModule = nullptr;
  bool lastRunPending = false;

  std::vector<std::string> methodNames;
  std::unordered_map<std::string, int> methodSymbols;

  int64_t instructionBudget = -1;  // negative: unlimited (setInstructionBudget sets one)
  // Largest single string/list a primitive may build (0: none), and the longest String
  // one may build, that or kMaxStringLength; both set by setAllocationLimit.
  size_t allocationLimit = 0;
  size_t stringLimit = wren::kMaxStringLength;
  // Most stack slots one fiber may use (8 MiB); every frame holds at least one slot, so this
  // bounds the frames too. Deep but finite recursion fits: 10,000 levels of 100 slots each.
  size_t stackSlotLimit = size_t{1} << 20;
  // The error of a fiber whose allocation failed, made in advance: there may be no memory to
  // make it when it is needed.
  wren::ObjString* outOfMemory = nullptr;
  std::string scratch;  // text being built by a primitive (kept to reuse its buffer)
  // Tested at every call and loop iteration, so the common case costs one load: bit
  // kCheckInterrupt is set by the host from any thread (running code then fails), bit
  // kCheckBudget while an instruction budget counts down.
  std::atomic<uint8_t> callChecks{0};
  std::string importRefusal;  // why the host's resolver refused the import being resolved
};

namespace wren {

constexpr uint8_t kCheckInterrupt = 1;
constexpr uint8_t kCheckBudget = 2;

// Limits the calls and loop iterations the VM may still run (the fuzzer keeps programs finite).
inline void setInstructionBudget(WrenVM* vm, int64_t budget) {
  vm->instructionBudget = budget;
  vm->callChecks.fetch_or(kCheckBudget, std::memory_order_relaxed);
}

// Sets the largest string or list a primitive may build to bytes, below the hard limits
// (0: those alone); the fuzzer keeps memory small with it.
inline void setAllocationLimit(WrenVM* vm, size_t bytes) {
  vm->allocationLimit = bytes;
  vm->stringLimit = bytes != 0 && bytes < kMaxStringLength ? bytes : kMaxStringLength;
}
// Whether a primitive may build a String of length bytes.
inline bool stringFits(const WrenVM* vm, size_t length) { return length <= vm->stringLimit; }
// The same for a List of count elements.
inline bool listFits(const WrenVM* vm, size_t count) {
  return count <= kMaxListCount &&
         (vm->allocationLimit == 0 || count <= vm->allocationLimit / sizeof(Value));
}

// Memory and objects -------------------------------------------------------------------------
// Every allocation that fails throws std::bad_alloc and leaves the object it was for as it was;
// the interpreter turns it into an "Out of memory." error of the running fiber.
//
// Allocates a zeroed heap object of size bytes and links it into the collector's list.
Obj* allocateObject(WrenVM* vm, size_t size, ObjType type, ObjClass* cls);
// Reallocates through the host allocator, collecting first when the threshold is passed.
void* reallocate(WrenVM* vm, void* memory, size_t oldSize, size_t newSize);
// Marks everything reachable from the roots and frees the rest (running finalizers).
void collectGarbage(WrenVM* vm);
// Hands every pooled object's memory back to the host allocator.
void releasePool(WrenVM* vm);
// Releases one object and the buffers it owns.
void freeObject(WrenVM* vm, Obj* obj);
// Keeps obj alive across allocations until the matching popRoot. The rule: any allocation may
// collect, and the collector sees only the roots (modules, fibers and their stacks, handles,
// the compiler's functions and tempRoots). A C++ local holding a new object that is not yet
// stored anywhere reachable must be pushed here before the next allocation, and popped (in
// reverse order) once it is stored.
inline void pushRoot(WrenVM* vm, Obj* obj) { vm->tempRoots.push_back(obj); }
inline void popRoot(WrenVM* vm) { vm->tempRoots.pop_back(); }
// Counts memory allocated outside reallocate towards the collection threshold.
void trackBytes(WrenVM* vm, size_t bytes);

// Copies length bytes into a new String (std::bad_alloc past kMaxStringLength, like every
// String constructor).
ObjString* newString(WrenVM* vm, const char* text, size_t length);
// A string of length bytes to be filled by the caller, who then calls finishString.
ObjString* newStringUninitialized(WrenVM* vm, size_t length);
void finishString(ObjString* s);
inline ObjString* newString(WrenVM* vm, std::string_view s) {
  return newString(vm, s.data(), s.size());
}
// A new String as a value.
Value stringValue(WrenVM* vm, std::string_view s);
// The FNV-1a variant used for string keys (bytes taken as signed chars).
uint32_t hashBytes(const char* bytes, size_t length);
// The string's hash, computed on first use.
inline uint32_t stringHash(ObjString* s) {
  if (!s->obj.hashed) {
    s->hash = hashBytes(s->chars, s->length);
    s->obj.hashed = true;
  }
  return s->hash;
}
// Whether two strings hold the same bytes; hashes already known settle most unequal pairs.
inline bool stringsEqual(const ObjString* a, const ObjString* b) {
  if (a->length != b->length) return false;
  if (a->obj.hashed && b->obj.hashed && a->hash != b->hash) return false;
  return std::memcmp(a->chars, b->chars, a->length) == 0;
}
// The UTF-8 encoding of a code point as a new String (empty above 0x10FFFF).
ObjString* stringFromCodePoint(WrenVM* vm, int value);
// The code point starting at byte index, re-encoded, or the single byte when invalid.
ObjString* stringCodePointAt(WrenVM* vm, ObjString* s, uint32_t index);
// Writes the UTF-8 bytes of value to out (up to 4); returns how many.
int utf8Encode(int value, char* out);
// Decodes the sequence at bytes (length bytes available); -1 when invalid.
int utf8Decode(const unsigned char* bytes, uint32_t length);
// Index of needle in haystack at or after start, or -1.
int64_t stringFind(ObjString* haystack, ObjString* needle, uint32_t start);

// A new List of count nulls. This and the two below throw std::bad_alloc rather than pass
// kMaxListCount.
ObjList* newList(WrenVM* vm, size_t count);
void listInsert(WrenVM* vm, ObjList* list, Value value, size_t index);
void listAdd(WrenVM* vm, ObjList* list, Value value);

// A new empty Map; the functions below follow the table rules that fix iteration order, and
// mapSet throws std::bad_alloc rather than grow past kMaxMapCapacity.
ObjMap* newMap(WrenVM* vm);
Value mapGet(ObjMap* map, Value key);  // kUndefined when absent
void mapSet(WrenVM* vm, ObjMap* map, Value key, Value value);
Value mapRemove(WrenVM* vm, ObjMap* map, Value key);  // kNull when absent
void mapClear(WrenVM* vm, ObjMap* map);
// Whether key is a value type (null, Bool, Num, String, Range or a class).
bool isValidMapKey(Value key);

// Constructors of the other object kinds; each may collect before allocating.
ObjRange* newRange(WrenVM* vm, double from, double to, bool isInclusive);
ObjFn* newFn(WrenVM* vm, ObjModule* module, int maxSlots);
ObjClosure* newClosure(WrenVM* vm, ObjFn* fn);
ObjUpvalue* newUpvalue(WrenVM* vm, Value* value);
ObjClass* newSingleClass(WrenVM* vm, int numFields, ObjString* name);
// Makes superclass the parent of subclass, copying its methods and adding its fields.
void bindSuperclass(WrenVM* vm, ObjClass* subclass, ObjClass* superclass);
// A class with its metaclass ("<name> metaclass", a subclass of Class).
ObjClass* newClass(WrenVM* vm, ObjClass* superclass, int numFields, ObjString* name);
ObjInstance* newInstance(WrenVM* vm, ObjClass* cls);
ObjForeign* newForeign(WrenVM* vm, ObjClass* cls, size_t size);
// A fiber about to run closure (or an empty one for the slot array when closure is null).
ObjFiber* newFiber(WrenVM* vm, ObjClosure* closure);
// Grows the fiber's stack to needed slots, moving every pointer into it (no limit applied).
void ensureStack(WrenVM* vm, ObjFiber* fiber, size_t needed);
ObjModule* newModule(WrenVM* vm, ObjString* name);

// The class of any value (inline: every method call in the dispatch loop asks for it).
inline ObjClass* classOf(WrenVM* vm, Value value) {
  if (isNum(value)) return vm->numClass;
  if (isObj(value)) return asObjPtr(value)->classObj;
  if (value == kNull) return vm->nullClass;
  return vm->boolClass;
}
// Built-in equality: identical bits, or equal strings, or equal ranges.
bool valuesEqual(Value a, Value b);
// The hash of a valid map key.
uint32_t hashValue(Value v);

// Symbols and methods ------------------------------------------------------------------------
// The VM-wide symbol of a signature, created on first use.
int methodSymbol(WrenVM* vm, std::string_view name);
void bindMethod(WrenVM* vm, ObjClass* cls, int symbol, const Method& method);
void bindPrimitive(WrenVM* vm, ObjClass* cls, std::string_view name, PrimitiveFn fn);
// Puts fn in front of the Wren method cls has for name (see MethodType::PrimitiveOrBlock).
void bindFastPath(WrenVM* vm, ObjClass* cls, std::string_view name, PrimitiveFn fn);

// Modules ------------------------------------------------------------------------------------
// The registered module with that name, or nullptr.
ObjModule* findModule(WrenVM* vm, std::string_view name);
// The index of a module variable, or -1.
int findVariable(ObjModule* module, std::string_view name);
// Defines a module variable. Returns its index, or -1 (too many), -2 (already defined),
// -3 (lowercase name used before this definition; *line receives the first use).
int defineVariable(WrenVM* vm, ObjModule* module, std::string_view name, Value value, int* line);
// Declares a variable used before its definition; -1 when the module is full.
int declareImplicitVariable(WrenVM* vm, ObjModule* module, std::string_view name, int line);

// Compiler -----------------------------------------------------------------------------------
// Compiles source into a closure for the module; nullptr after compile errors.
ObjClosure* compileSource(WrenVM* vm, ObjModule* module, const char* source, bool isExpression,
                          bool printErrors);
// Reports every object the compilers in progress hold.
void markCompilerRoots(WrenVM* vm, Compiler* compiler, const std::function<void(Obj*)>& mark);

// Interpreter --------------------------------------------------------------------------------
// Runs fiber until no fiber is left to run; returns how the run ended. Never throws: a failed
// allocation fails the fiber that made it.
WrenInterpretResult runInterpreter(WrenVM* vm, ObjFiber* fiber);
// wrenInterpret: compiles source into the named module and runs it in a new root fiber.
WrenInterpretResult interpretInModule(WrenVM* vm, const char* module, const char* source);
// Records for wrenLastRunPending how the run of fiber that the host started ended.
void noteRunEnd(WrenVM* vm, ObjFiber* fiber, WrenInterpretResult result);
// Makes room for one more call frame (throws std::bad_alloc, leaving the fiber as it was).
void growFrames(WrenVM* vm, ObjFiber* fiber);
// Pushes a frame for closure whose slots start at stackStart.
inline CallFrame* appendCallFrame(WrenVM* vm, ObjFiber* fiber, ObjClosure* closure,
                                  Value* stackStart) {
  if (fiber->numFrames == fiber->frameCapacity) growFrames(vm, fiber);
  CallFrame* frame = &fiber->frames[fiber->numFrames++];
  frame->ip = closure->fn->code.data();
  frame->closure = closure;
  frame->stackStart = stackStart;
  return frame;
}
inline CallFrame* topFrame(ObjFiber* fiber) { return &fiber->frames[fiber->numFrames - 1]; }
inline bool hasError(ObjFiber* fiber) { return fiber->error != kNull; }
// Raises a runtime error with a String message in the current fiber; returns false.
bool runtimeErrorMessage(WrenVM* vm, std::string_view message);
// Sends an uncaught error and the failing fiber's stack trace to the error callback.
void reportRuntimeError(WrenVM* vm, ObjFiber* fiber);
// After a failed allocation: drops the temporary roots above roots and any compile under way.
void abandonAllocation(WrenVM* vm, size_t roots);
// Reports a failed allocation that no fiber can take, as an uncaught error without frames.
void reportOutOfMemory(WrenVM* vm);
// Resolves, loads and compiles an import: a closure to run, the module if already loaded,
// or null with the fiber's error set.
Value importModule(WrenVM* vm, Value name);
// The registered module with that name, created (with the core variables) when missing.
ObjModule* getOrCreateModule(WrenVM* vm, ObjString* name);

// Core ---------------------------------------------------------------------------------------
// Builds the core module: root classes, the Wren half of the core and the primitives.
void initializeCore(WrenVM* vm);
// Object's == and != (the interpreter compares inline for classes that keep them).
bool objectEquals(WrenVM* vm, Value* args);
bool objectNotEquals(WrenVM* vm, Value* args);
// Num.toString as a new String.
ObjString* numToString(WrenVM* vm, double value);
// "nan", "infinity", "-infinity" or printf's %.14g.
std::string formatNumber(double value);
// The same text written to out (kNumberTextSize bytes), NUL-terminated; returns its length.
constexpr size_t kNumberTextSize = 32;
size_t formatNumber(double value, char* out);
// Parses like C strtod in the C locale; returns consumed length, sets rangeError.
size_t parseDouble(const char* text, double* out, bool* rangeError);
// The x86-64 (uint32_t) conversion of a double used by bitwise operators and seeds.
uint32_t doubleToUint32(double value);

// Optional modules ---------------------------------------------------------------------------
// Built-in sources and foreign bindings of "meta" and "random" (null when not theirs).
const char* metaModuleSource();
WrenForeignMethodFn bindMetaForeignMethod(const char* className, bool isStatic,
                                          const char* signature);
const char* randomModuleSource();
WrenForeignClassMethods bindRandomForeignClass(const char* className);
WrenForeignMethodFn bindRandomForeignMethod(const char* className, bool isStatic,
                                            const char* signature);

}  // namespace wren
