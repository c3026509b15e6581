// Helpers shared by the primitive implementations of the core classes.
#pragma once

#include <cmath>

#include "vm.h"

namespace wren {

#define RETURN_VAL(value) \
  do {                    \
    args[0] = (value);    \
    return true;          \
  } while (0)
#define RETURN_NUM(n) RETURN_VAL(numVal(n))
#define RETURN_BOOL(b) RETURN_VAL(boolVal(b))
#define RETURN_ERROR(message) return runtimeErrorMessage(vm, message)

// Builds "<label><problem>" as the error; kept out of line so the checks that call it stay small
// enough to inline into every primitive's fast path.
[[gnu::cold, gnu::noinline]] inline bool labelError(WrenVM* vm, const char* label,
                                                    const char* problem) {
  return runtimeErrorMessage(vm, std::string(label) + problem);
}

// Fails with the error of a failed allocation, for a result too large to make; the message
// is made in advance, so this needs no memory.
[[gnu::cold, gnu::noinline]] inline bool failOutOfMemory(WrenVM* vm) {
  vm->fiber->error = objVal(vm->outOfMemory);
  return false;
}

inline bool validateNum(WrenVM* vm, Value arg, const char* label) {
  if (isNum(arg)) return true;
  return labelError(vm, label, " must be a number.");
}

inline bool validateIntValue(WrenVM* vm, double value, const char* label) {
  if (std::trunc(value) == value) return true;
  return labelError(vm, label, " must be an integer.");
}

inline bool validateInt(WrenVM* vm, Value arg, const char* label) {
  if (!validateNum(vm, arg, label)) return false;
  return validateIntValue(vm, asNum(arg), label);
}

// A repeat count (String and List *): a whole number, not negative.
inline bool validateCount(WrenVM* vm, Value arg) {
  if (isNum(arg)) {
    double count = asNum(arg);
    if (std::isfinite(count) && std::trunc(count) == count && count >= 0) return true;
  }
  return runtimeErrorMessage(vm, "Count must be a non-negative integer.");
}

constexpr uint32_t kBadIndex = 0xffffffffu;

inline uint32_t validateIndexValue(WrenVM* vm, uint32_t count, double value, const char* label) {
  if (!validateIntValue(vm, value, label)) return kBadIndex;
  if (value < 0) value += count;
  if (value >= 0 && value < count) return static_cast<uint32_t>(value);
  labelError(vm, label, " out of bounds.");
  return kBadIndex;
}

inline uint32_t validateIndex(WrenVM* vm, Value arg, uint32_t count, const char* label) {
  if (!validateNum(vm, arg, label)) return kBadIndex;
  return validateIndexValue(vm, count, asNum(arg), label);
}

inline bool validateString(WrenVM* vm, Value arg, const char* label) {
  if (isString(arg)) return true;
  return labelError(vm, label, " must be a string.");
}

inline bool validateFn(WrenVM* vm, Value arg, const char* label) {
  if (isClosure(arg)) return true;
  return labelError(vm, label, " must be a function.");
}

inline bool validateKey(WrenVM* vm, Value arg) {
  if (isNum(arg) || isValidMapKey(arg)) return true;  // numbers, the commonest keys, need no call
  return runtimeErrorMessage(vm, "Key must be a value type.");
}

// Resolves a range subscript against a sequence of count elements. On success *start is the
// first position, *step is +1/-1 and *length the number of positions.
bool calculateRange(WrenVM* vm, ObjRange* range, uint32_t count, uint32_t* start, int* step,
                    uint32_t* length);

void bindObjectAndClassPrimitives(WrenVM* vm, ObjClass* objectMeta);
void bindNumPrimitives(WrenVM* vm);
void bindStringPrimitives(WrenVM* vm);
void bindCollectionPrimitives(WrenVM* vm);
void bindFiberPrimitives(WrenVM* vm);
void bindMiscPrimitives(WrenVM* vm, ObjClass* systemClass);

}  // namespace wren
