// The interpreter state shared by every part of the VM, and the internal functions they use.
#pragma once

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
  size_t bytesAllocated = 0;
  size_t nextGC = 0;
  bool gcStress = false;
  std::vector<wren::Obj*> tempRoots;
  wren::Compiler* compiler = nullptr;

  WrenHandle* handles = nullptr;
  wren::Value* apiStack = nullptr;  // start of the slot array inside the current fiber's stack
  bool inForeignCall = false;

  // Symbols of Num's binary operators, for the interpreter's numeric fast path.
  int numOperatorFirst = -1;
  int numOperatorLast = -1;

  std::vector<std::string> methodNames;
  std::unordered_map<std::string, int> methodSymbols;

  int64_t instructionBudget = -1;  // negative: unlimited (the fuzzer sets a budget)
  size_t allocationLimit = 0;      // largest single string/list a primitive may build; 0: none
};

namespace wren {

// Memory and objects -------------------------------------------------------------------------
// Allocates a heap object of the given size and links it into the collector's list.
Obj* allocateObject(WrenVM* vm, size_t size, ObjType type, ObjClass* cls);
// Reallocation through the host allocator, counting bytes for the collection policy.
void* reallocate(WrenVM* vm, void* memory, size_t oldSize, size_t newSize);
void collectGarbage(WrenVM* vm);
void freeObject(WrenVM* vm, Obj* obj);
inline void pushRoot(WrenVM* vm, Obj* obj) { vm->tempRoots.push_back(obj); }
inline void popRoot(WrenVM* vm) { vm->tempRoots.pop_back(); }
// Accounts for memory held in internal buffers so the collector sees it.
void trackBytes(WrenVM* vm, size_t bytes);

ObjString* newString(WrenVM* vm, const char* text, size_t length);
// A string of length bytes to be filled by the caller, who then calls finishString.
ObjString* newStringUninitialized(WrenVM* vm, size_t length);
void finishString(ObjString* s);
inline ObjString* newString(WrenVM* vm, std::string_view s) {
  return newString(vm, s.data(), s.size());
}
Value stringValue(WrenVM* vm, std::string_view s);
uint32_t hashBytes(const char* bytes, size_t length);
uint32_t stringHash(ObjString* s);
ObjString* stringFromCodePoint(WrenVM* vm, int value);
ObjString* stringCodePointAt(WrenVM* vm, ObjString* s, uint32_t index);
int utf8EncodeLength(int value);
int utf8Encode(int value, char* out);
int utf8Decode(const unsigned char* bytes, uint32_t length);
int utf8DecodeLength(unsigned char lead);
// Index of needle in haystack at or after start, or -1.
int64_t stringFind(ObjString* haystack, ObjString* needle, uint32_t start);

ObjList* newList(WrenVM* vm, size_t count);
void listInsert(WrenVM* vm, ObjList* list, Value value, size_t index);
void listAdd(WrenVM* vm, ObjList* list, Value value);

ObjMap* newMap(WrenVM* vm);
Value mapGet(ObjMap* map, Value key);  // kUndefined when absent
void mapSet(WrenVM* vm, ObjMap* map, Value key, Value value);
Value mapRemove(WrenVM* vm, ObjMap* map, Value key);  // kNull when absent
void mapClear(WrenVM* vm, ObjMap* map);
bool isValidMapKey(Value key);

ObjRange* newRange(WrenVM* vm, double from, double to, bool isInclusive);
ObjFn* newFn(WrenVM* vm, ObjModule* module, int maxSlots);
ObjClosure* newClosure(WrenVM* vm, ObjFn* fn);
ObjUpvalue* newUpvalue(WrenVM* vm, Value* value);
ObjClass* newSingleClass(WrenVM* vm, int numFields, ObjString* name);
void bindSuperclass(WrenVM* vm, ObjClass* subclass, ObjClass* superclass);
ObjClass* newClass(WrenVM* vm, ObjClass* superclass, int numFields, ObjString* name);
ObjInstance* newInstance(WrenVM* vm, ObjClass* cls);
ObjForeign* newForeign(WrenVM* vm, ObjClass* cls, size_t size);
ObjFiber* newFiber(WrenVM* vm, ObjClosure* closure);
void ensureStack(WrenVM* vm, ObjFiber* fiber, size_t needed);
ObjModule* newModule(WrenVM* vm, ObjString* name);

ObjClass* classOf(WrenVM* vm, Value value);
bool valuesSame(Value a, Value b);
bool valuesEqual(Value a, Value b);
uint32_t hashValue(Value v);

// Symbols and methods ------------------------------------------------------------------------
int methodSymbol(WrenVM* vm, std::string_view name);
int findMethodSymbol(WrenVM* vm, std::string_view name);  // -1 if unknown
void bindMethod(WrenVM* vm, ObjClass* cls, int symbol, const Method& method);
void bindPrimitive(WrenVM* vm, ObjClass* cls, std::string_view name, PrimitiveFn fn);

// Modules ------------------------------------------------------------------------------------
ObjModule* findModule(WrenVM* vm, std::string_view name);
int findVariable(ObjModule* module, std::string_view name);
// Defines a module variable. Returns its index, or -1 (too many), -2 (already defined),
// -3 (lowercase name used before this definition; *line receives the first use).
int defineVariable(WrenVM* vm, ObjModule* module, std::string_view name, Value value, int* line);
int declareImplicitVariable(WrenVM* vm, ObjModule* module, std::string_view name, int line);

// Compiler -----------------------------------------------------------------------------------
// Compiles source into a closure for the module; nullptr after compile errors.
ObjClosure* compileSource(WrenVM* vm, ObjModule* module, const char* source, bool isExpression,
                          bool printErrors);
void markCompilerRoots(WrenVM* vm, Compiler* compiler, const std::function<void(Obj*)>& mark);
// Instruction-level patching of super-call targets and inherited field offsets.
void bindMethodCode(ObjClass* cls, ObjFn* fn);

// Interpreter --------------------------------------------------------------------------------
WrenInterpretResult runInterpreter(WrenVM* vm, ObjFiber* fiber);
WrenInterpretResult interpretInModule(WrenVM* vm, const char* module, const char* source);
void appendCallFrame(WrenVM* vm, ObjFiber* fiber, ObjClosure* closure, Value* stackStart);
inline bool hasError(ObjFiber* fiber) { return fiber->error != kNull; }
// Raises a runtime error with a String message in the current fiber.
bool runtimeErrorMessage(WrenVM* vm, std::string_view message);
void reportRuntimeError(WrenVM* vm, ObjFiber* fiber);
Value importModule(WrenVM* vm, Value name);
ObjModule* getOrCreateModule(WrenVM* vm, ObjString* name);

// Core ---------------------------------------------------------------------------------------
void initializeCore(WrenVM* vm);
ObjString* numToString(WrenVM* vm, double value);
std::string formatNumber(double value);
// Parses like C strtod in the C locale; returns consumed length, sets rangeError.
size_t parseDouble(const char* text, double* out, bool* rangeError);
uint32_t doubleToUint32(double value);

// Optional modules ---------------------------------------------------------------------------
const char* metaModuleSource();
WrenForeignMethodFn bindMetaForeignMethod(const char* className, bool isStatic,
                                          const char* signature);
const char* randomModuleSource();
WrenForeignClassMethods bindRandomForeignClass(const char* className);
WrenForeignMethodFn bindRandomForeignMethod(const char* className, bool isStatic,
                                            const char* signature);

}  // namespace wren
