// Primitives of String: byte-indexed access, UTF-8 iteration, searching and slicing.
#include "core_util.h"

namespace wren {
namespace {

// Implements String's built-in methods over UTF-8 bytes and registers them, along with a fast path
// for List's join. Indexes and iterators are byte offsets, while iteration and count work in code
// points by stepping over continuation bytes. A primitive finds its receiver in args[0] and its
// arguments after it, and overwrites args[0] with the result when it returns true. False means
// that an error was set or, for the two list_join functions, possibly that the Wren code should
// run instead. The Wren source of the core library calls several of these under names ending in an
// underscore.
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

bool string_fromCodePoint(WrenVM* vm, Value* args) {
  if (!validateInt(vm, args[1], "Code point")) return false;
  double cp = asNum(args[1]);
  if (cp < 0) RETURN_ERROR("Code point cannot be negative.");
  if (cp > 0x10ffff) RETURN_ERROR("Code point cannot be greater than 0x10ffff.");
  // The checks above leave a whole number from 0 to 0x10ffff, so the cast to int loses nothing.
  // NaN fails validateInt, and the infinities pass it but fail the range checks.
  RETURN_VAL(objVal(stringFromCodePoint(vm, static_cast<int>(cp))));
}

bool string_fromByte(WrenVM* vm, Value* args) {
  if (!validateInt(vm, args[1], "Byte")) return false;
  double byte = asNum(args[1]);
  if (byte < 0) RETURN_ERROR("Byte cannot be negative.");
  if (byte > 0xff) RETURN_ERROR("Byte cannot be greater than 0xff.");
  // Values from 128 to 255 keep their eight bits even where char is signed. The byte is stored as
  // it is, not encoded as a code point, so the string need not be valid UTF-8.
  char c = static_cast<char>(static_cast<int>(byte));
  RETURN_VAL(objVal(newString(vm, &c, 1)));
}

bool string_plus(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Right operand")) return false;
  ObjString* a = asString(args[0]);
  ObjString* b = asString(args[1]);
  size_t length = static_cast<size_t>(a->length) + b->length;
  if (!stringFits(vm, length)) return failOutOfMemory(vm);
  ObjString* joined = newStringUninitialized(vm, length);
  std::memcpy(joined->chars, a->chars, a->length);
  std::memcpy(joined->chars + a->length, b->chars, b->length);
  finishString(joined);
  RETURN_VAL(objVal(joined));
}

// String * count, made in one allocation: a result too long fails before any copying.
bool string_repeat(WrenVM* vm, Value* args) {
  if (!validateCount(vm, args[1])) return false;
  double count = asNum(args[1]);
  size_t length = asString(args[0])->length;
  if (length == 0 || count == 0) RETURN_VAL(objVal(newString(vm, "", 0)));
  if (count > static_cast<double>(kMaxStringLength / length)) return failOutOfMemory(vm);
  size_t total = length * static_cast<size_t>(count);
  if (!stringFits(vm, total)) return failOutOfMemory(vm);
  ObjString* result = newStringUninitialized(vm, total);
  ObjString* s = asString(args[0]);  // still on the stack, so the allocation kept it
  std::memcpy(result->chars, s->chars, length);
  // Each pass copies everything written so far: log2(count) calls instead of count.
  for (size_t filled = length; filled < total;) {
    size_t chunk = filled < total - filled ? filled : total - filled;
    std::memcpy(result->chars + filled, result->chars, chunk);
    filled += chunk;
  }
  finishString(result);
  RETURN_VAL(objVal(result));
}

// Walks byte positions but copies whole code points. With "aéb" (bytes 61 c3 a9 62), the range
// 1..1 covers just the lead byte of é and still yields "é", because the decoder may read on to the
// end of the string rather than to the end of the range.
bool string_slice(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  uint32_t start = 0;
  uint32_t length = 0;
  int step = 0;
  if (!calculateRange(vm, asObj<ObjRange>(args[1]), s->length, &start, &step, &length)) return false;
  std::string out;
  auto* bytes = reinterpret_cast<const unsigned char*>(s->chars);
  for (uint32_t i = 0; i < length; ++i) {
    // Signed 64-bit arithmetic lets a step of -1 count down: start 3 and i 2 give position 1.
    uint32_t pos = static_cast<uint32_t>(static_cast<int64_t>(start) + static_cast<int64_t>(step) * i);
    int cp = utf8Decode(bytes + pos, s->length - pos);
    // A position that does not decode to a code point adds nothing to the result.
    if (cp == -1) continue;
    // UTF-8 needs at most four bytes for a code point.
    char buffer[4];
    out.append(buffer, static_cast<size_t>(utf8Encode(cp, buffer)));
  }
  RETURN_VAL(stringValue(vm, out));
}

bool string_subscript(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  if (isNum(args[1])) {
    // A negative index counts from the end, so -1 in a four-byte string becomes 3. On kBadIndex
    // the error is already set, and false passes it on.
    uint32_t index = validateIndex(vm, args[1], s->length, "Subscript");
    if (index == kBadIndex) return false;
    RETURN_VAL(objVal(stringCodePointAt(vm, s, index)));
  }
  if (!isRange(args[1])) RETURN_ERROR("Subscript must be a number or a range.");
  return string_slice(vm, args);
}

bool string_byteAt(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  uint32_t index = validateIndex(vm, args[1], s->length, "Index");
  if (index == kBadIndex) return false;
  // Without the unsigned cast, bytes from 0x80 up could come out negative.
  RETURN_NUM(static_cast<unsigned char>(s->chars[index]));
}

// Counts bytes, not code points: "é" gives 2 here and 1 from count.
bool string_byteCount(WrenVM*, Value* args) { RETURN_NUM(asString(args[0])->length); }

bool string_codePointAt(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  uint32_t index = validateIndex(vm, args[1], s->length, "Index");
  if (index == kBadIndex) return false;
  auto* bytes = reinterpret_cast<const unsigned char*>(s->chars) + index;
  // An index inside a code point answers -1 instead of failing. trim_ relies on this when it steps
  // back from the last byte to the start of the last character.
  if (isContinuation(s->chars[index])) RETURN_NUM(-1);
  RETURN_NUM(utf8Decode(bytes, s->length - index));
}

bool string_count(WrenVM*, Value* args) {
  ObjString* s = asString(args[0]);
  // The first byte counts whatever it is, which matches string_iterate: it starts at 0 and then
  // stops at each byte that is not a continuation.
  double count = s->length > 0 ? 1 : 0;
  for (uint32_t i = 1; i < s->length; ++i) {
    if (!isContinuation(s->chars[i])) count += 1;
  }
  RETURN_NUM(count);
}

// Looks for a substring, unlike the contains(_) of Sequence, which compares single elements.
bool string_contains(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  RETURN_BOOL(stringFind(asString(args[0]), asString(args[1]), 0) != -1);
}

bool string_startsWith(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  ObjString* s = asString(args[0]);
  ObjString* p = asString(args[1]);
  // Rejecting a longer prefix first keeps memcmp from reading past the end of s.
  if (p->length > s->length) RETURN_VAL(kFalse);
  RETURN_BOOL(std::memcmp(s->chars, p->chars, p->length) == 0);
}

bool string_endsWith(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  ObjString* s = asString(args[0]);
  ObjString* p = asString(args[1]);
  // Also keeps the subtraction below from going negative, which would start the comparison before
  // s->chars.
  if (p->length > s->length) RETURN_VAL(kFalse);
  RETURN_BOOL(std::memcmp(s->chars + s->length - p->length, p->chars, p->length) == 0);
}

bool string_indexOf1(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  RETURN_NUM(static_cast<double>(stringFind(asString(args[0]), asString(args[1]), 0)));
}

bool string_indexOf2(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  ObjString* s = asString(args[0]);
  // The start must lie inside the string, so a start equal to the length is an error and an empty
  // string accepts none. A negative start counts from the end.
  uint32_t start = validateIndex(vm, args[2], s->length, "Start");
  if (start == kBadIndex) return false;
  RETURN_NUM(static_cast<double>(stringFind(s, asString(args[1]), start)));
}

// Hands out the byte offset of each code point's first byte. For "aéb" the iterators are 0, 1 and
// 3, then false ends the loop.
bool string_iterate(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  if (isNull(args[1])) {
    if (s->length == 0) RETURN_VAL(kFalse);
    RETURN_NUM(0);
  }
  if (!validateInt(vm, args[1], "Iterator")) return false;
  double i = asNum(args[1]);
  if (i < 0) RETURN_VAL(kFalse);
  // Must come before the cast: it stops values too large for uint32_t, infinity among them.
  if (i >= s->length) RETURN_VAL(kFalse);
  auto index = static_cast<uint32_t>(i);
  // Moves at least one byte, then on past continuation bytes, so the iteration always advances.
  do {
    ++index;
  } while (index < s->length && isContinuation(s->chars[index]));
  if (index >= s->length) RETURN_VAL(kFalse);
  RETURN_NUM(index);
}

bool string_iterateByte(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  if (isNull(args[1])) {
    if (s->length == 0) RETURN_VAL(kFalse);
    RETURN_NUM(0);
  }
  if (!validateInt(vm, args[1], "Iterator")) return false;
  double i = asNum(args[1]);
  if (i < 0) RETURN_VAL(kFalse);
  // Compared as doubles, so adding 1 cannot wrap around. With length 3, iterator 1 gives 2 and
  // iterator 2 gives false.
  if (i + 1 >= s->length) RETURN_VAL(kFalse);
  RETURN_NUM(i + 1);
}

bool string_iteratorValue(WrenVM* vm, Value* args) {
  ObjString* s = asString(args[0]);
  uint32_t index = validateIndex(vm, args[1], s->length, "Iterator");
  if (index == kBadIndex) return false;
  RETURN_VAL(objVal(stringCodePointAt(vm, s, index)));
}

// The receiver already sits in args[0], where the result belongs.
bool string_toString(WrenVM*, Value*) { return true; }

// Appends the text of values whose toString cannot be overridden; false for anything else.
bool appendSimple(Value v, std::string& out) {
  if (isString(v)) {
    out.append(asString(v)->chars, asString(v)->length);
  } else if (isNum(v)) {
    char text[kNumberTextSize];
    out.append(text, formatNumber(asNum(v), text));
  } else if (isBool(v)) {
    out += v == kTrue ? "true" : "false";
  } else if (isNull(v)) {
    out += "null";
  } else {
    return false;
  }
  return true;
}

// Appends part to out (at most limit bytes long) unless the text would pass limit; out is
// left as it was then, before it grows.
inline bool appendWithin(std::string& out, const ObjString* part, size_t limit) {
  if (part->length > limit - out.size()) return false;
  out.append(part->chars, part->length);
  return true;
}

// Joins list with separator (null for none) when every element is a String, Num, Bool or
// null: *result is the String, or null when some element is anything else. False (with the
// error set) when the result would be longer than a String may be.
bool joinSimple(WrenVM* vm, ObjList* list, Value separator, Value* result) {
  *result = kNull;
  if (list->elements.size() > 1 && separator != kNull && !isString(separator)) return true;
  std::string& out = vm->scratch;  // reused: no buffer to allocate per join
  out.clear();
  const size_t limit = vm->stringLimit;
  for (size_t i = 0; i < list->elements.size(); ++i) {
    if (i > 0 && separator != kNull && !appendWithin(out, asString(separator), limit)) {
      return failOutOfMemory(vm);
    }
    Value element = list->elements[i];
    if (isString(element)) {
      if (!appendWithin(out, asString(element), limit)) return failOutOfMemory(vm);
      continue;
    }
    if (!appendSimple(element, out)) return true;
    if (out.size() > limit) return failOutOfMemory(vm);
  }
  *result = stringValue(vm, out);
  return true;
}

// List.join fast path: null unless every element is a String, Num, Bool or null.
bool string_joinSimple(WrenVM* vm, Value* args) {
  Value result;
  // joinSimple takes null to mean that no separator was given, but here it came from the caller.
  // With two or more elements the null answer sends Sequence.join on to its own check.
  if (isNull(args[2]) && asObj<ObjList>(args[1])->elements.size() > 1) RETURN_VAL(kNull);
  if (!joinSimple(vm, asObj<ObjList>(args[1]), args[2], &result)) return false;
  RETURN_VAL(result);
}

// List's join() and join(_) answered without running Sequence's Wren code (which would end
// in joinSimple_ for these lists anyway); declining (false, no error) runs that code.
bool list_join(WrenVM* vm, Value* args) {
  Value result;
  if (!joinSimple(vm, asObj<ObjList>(args[0]), kNull, &result)) return false;
  // Null stands for an element that needs its own toString. False without an error then makes the
  // interpreter run the Wren method.
  if (result == kNull) return false;
  RETURN_VAL(result);
}

bool list_join1(WrenVM* vm, Value* args) {
  Value result;
  if (isNull(args[1])) return false;  // the Wren code tells what a null separator does
  if (!joinSimple(vm, asObj<ObjList>(args[0]), args[1], &result)) return false;
  if (result == kNull) return false;
  RETURN_VAL(result);
}

// Joins a list of Strings (already checked by Sequence.join) in one pass.
bool string_concat(WrenVM* vm, Value* args) {
  ObjList* parts = asObj<ObjList>(args[1]);
  std::string out;
  const size_t limit = vm->stringLimit;
  for (size_t i = 0; i < parts->elements.size(); ++i) {
    if (i > 0 && !appendWithin(out, asString(args[2]), limit)) return failOutOfMemory(vm);
    if (!appendWithin(out, asString(parts->elements[i]), limit)) return failOutOfMemory(vm);
  }
  RETURN_VAL(stringValue(vm, out));
}

}  // namespace

void bindStringPrimitives(WrenVM* vm) {
  ObjClass* string = vm->stringClass;
  bindPrimitive(vm, string->obj.classObj, "fromCodePoint(_)", string_fromCodePoint);
  bindPrimitive(vm, string->obj.classObj, "fromByte(_)", string_fromByte);
  bindPrimitive(vm, string->obj.classObj, "concat_(_,_)", string_concat);
  bindPrimitive(vm, string->obj.classObj, "joinSimple_(_,_)", string_joinSimple);
  bindPrimitive(vm, string, "+(_)", string_plus);
  bindPrimitive(vm, string, "*(_)", string_repeat);
  bindPrimitive(vm, string, "[_]", string_subscript);
  bindPrimitive(vm, string, "byteAt_(_)", string_byteAt);
  bindPrimitive(vm, string, "byteCount_", string_byteCount);
  bindPrimitive(vm, string, "codePointAt_(_)", string_codePointAt);
  bindPrimitive(vm, string, "contains(_)", string_contains);
  bindPrimitive(vm, string, "count", string_count);
  bindPrimitive(vm, string, "endsWith(_)", string_endsWith);
  bindPrimitive(vm, string, "indexOf(_)", string_indexOf1);
  bindPrimitive(vm, string, "indexOf(_,_)", string_indexOf2);
  bindPrimitive(vm, string, "iterate(_)", string_iterate);
  bindPrimitive(vm, string, "iterateByte_(_)", string_iterateByte);
  bindPrimitive(vm, string, "iteratorValue(_)", string_iteratorValue);
  bindPrimitive(vm, string, "startsWith(_)", string_startsWith);
  bindPrimitive(vm, string, "toString", string_toString);
  bindFastPath(vm, vm->listClass, "join()", list_join);
  bindFastPath(vm, vm->listClass, "join(_)", list_join1);
}

}  // namespace wren
