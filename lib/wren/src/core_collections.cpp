// Primitives of List, Map and Range.
#include <algorithm>

#include "core_util.h"

namespace wren {
namespace {

ObjList* list(Value v) { return asObj<ObjList>(v); }
// Narrowed to 32 bits to match the uint32_t indices and bounds used with validateIndex and
// calculateRange.
uint32_t countOf(ObjList* l) { return static_cast<uint32_t>(l->elements.size()); }

bool list_new(WrenVM* vm, Value* args) { RETURN_VAL(objVal(newList(vm, 0))); }

bool list_filled(WrenVM* vm, Value* args) {
  if (!validateInt(vm, args[1], "Size")) return false;
  double size = asNum(args[1]);
  if (size < 0) RETURN_ERROR("Size cannot be negative.");
  // Compared as a double first: a size past size_t would not convert.
  if (size > static_cast<double>(kMaxListCount) || !listFits(vm, static_cast<size_t>(size))) {
    return failOutOfMemory(vm);
  }
  ObjList* result = newList(vm, static_cast<size_t>(size));
  for (Value& v : result->elements) v = args[2];
  RETURN_VAL(objVal(result));
}

// List * count, made in one allocation: a result too long fails before any copying.
bool list_repeat(WrenVM* vm, Value* args) {
  if (!validateCount(vm, args[1])) return false;
  double count = asNum(args[1]);
  size_t length = list(args[0])->elements.size();
  if (length == 0 || count == 0) RETURN_VAL(objVal(newList(vm, 0)));
  if (count > static_cast<double>(kMaxListCount / length)) return failOutOfMemory(vm);
  size_t total = length * static_cast<size_t>(count);
  if (!listFits(vm, total)) return failOutOfMemory(vm);
  ObjList* result = newList(vm, total);
  const VmVector<Value>& source = list(args[0])->elements;  // on the stack, so still alive
  for (auto out = result->elements.begin(); out != result->elements.end(); out += length) {
    std::copy(source.begin(), source.end(), out);
  }
  RETURN_VAL(objVal(result));
}

// A number picks one element, while a range builds a new list and leaves the receiver untouched.
// Returning false after a failed check tells the caller that there is no result.
bool list_subscript(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  if (isNum(args[1])) {
    uint32_t index = validateIndex(vm, args[1], countOf(l), "Subscript");
    if (index == kBadIndex) return false;
    RETURN_VAL(l->elements[index]);
  }
  if (!isRange(args[1])) RETURN_ERROR("Subscript must be a number or a range.");
  uint32_t start = 0;
  uint32_t length = 0;
  int step = 0;
  if (!calculateRange(vm, asObj<ObjRange>(args[1]), countOf(l), &start, &step, &length)) return false;
  ObjList* result = newList(vm, length);
  // With start 3, step -1 and length 3 this copies elements 3, 2 and 1. The index is worked out in
  // int64_t because a negative int step multiplied by the uint32_t counter would become a large
  // unsigned number.
  for (uint32_t i = 0; i < length; ++i) {
    result->elements[i] = l->elements[static_cast<size_t>(static_cast<int64_t>(start) + static_cast<int64_t>(step) * i)];
  }
  RETURN_VAL(objVal(result));
}

bool list_subscriptSetter(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  uint32_t index = validateIndex(vm, args[1], countOf(l), "Subscript");
  if (index == kBadIndex) return false;
  l->elements[index] = args[2];
  RETURN_VAL(args[2]);
}

// Returns the item that was added, whereas list_addCore returns the list so that a chain of calls
// can keep adding to it.
bool list_add(WrenVM* vm, Value* args) {
  listAdd(vm, list(args[0]), args[1]);
  RETURN_VAL(args[1]);
}

bool list_addCore(WrenVM* vm, Value* args) {
  listAdd(vm, list(args[0]), args[1]);
  RETURN_VAL(args[0]);
}

bool list_clear(WrenVM*, Value* args) {
  list(args[0])->elements.clear();
  RETURN_VAL(kNull);
}

bool list_count(WrenVM*, Value* args) { RETURN_NUM(countOf(list(args[0]))); }

bool list_insert(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  // The bound is one more than the count, so an item can also go after the last element: in a list
  // of 3, index 3 is accepted and appends.
  uint32_t index = validateIndex(vm, args[1], countOf(l) + 1, "Index");
  if (index == kBadIndex) return false;
  listInsert(vm, l, args[2], index);
  RETURN_VAL(args[2]);
}

// Null asks for the first index, and a number asks for the one after it. The result goes back in
// as the next iterator and also to list_iteratorValue; false ends the loop.
bool list_iterate(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  if (isNull(args[1])) {
    if (l->elements.empty()) RETURN_VAL(kFalse);
    RETURN_NUM(0);
  }
  if (!validateInt(vm, args[1], "Iterator")) return false;
  double i = asNum(args[1]);
  // Subtracting in double gives -1 for an empty list, where unsigned arithmetic would wrap to a
  // huge bound. A list cleared in mid-loop therefore ends it. With 3 elements, iterator 1 leads to
  // 2, and 2 gives false.
  if (i < 0 || i >= static_cast<double>(countOf(l)) - 1) RETURN_VAL(kFalse);
  RETURN_NUM(i + 1);
}

bool list_iteratorValue(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  uint32_t index = validateIndex(vm, args[1], countOf(l), "Iterator");
  if (index == kBadIndex) return false;
  RETURN_VAL(l->elements[index]);
}

bool list_removeAt(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  uint32_t index = validateIndex(vm, args[1], countOf(l), "Index");
  if (index == kBadIndex) return false;
  // Taken out before the erase, which moves the later elements down over this slot.
  Value removed = l->elements[index];
  l->elements.erase(l->elements.begin() + index);
  RETURN_VAL(removed);
}

// Linear search for the first element that valuesEqual accepts. The result is signed so that -1
// can mean not found; list_indexOf passes that -1 on to the script.
int64_t listIndexOf(ObjList* l, Value v) {
  for (size_t i = 0; i < l->elements.size(); ++i) {
    if (valuesEqual(l->elements[i], v)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Removes the first match and leaves later duplicates: taking 1 from [1, 2, 1] leaves [2, 1]. The
// stored element is returned, or null when nothing matched.
bool list_remove(WrenVM*, Value* args) {
  ObjList* l = list(args[0]);
  int64_t index = listIndexOf(l, args[1]);
  if (index < 0) RETURN_VAL(kNull);
  Value removed = l->elements[static_cast<size_t>(index)];
  l->elements.erase(l->elements.begin() + index);
  RETURN_VAL(removed);
}

bool list_indexOf(WrenVM*, Value* args) {
  RETURN_NUM(static_cast<double>(listIndexOf(list(args[0]), args[1])));
}

bool list_swap(WrenVM* vm, Value* args) {
  ObjList* l = list(args[0]);
  uint32_t a = validateIndex(vm, args[1], countOf(l), "Index 0");
  if (a == kBadIndex) return false;
  // Both indices are checked before anything moves, so a bad second index leaves the list
  // unchanged.
  uint32_t b = validateIndex(vm, args[2], countOf(l), "Index 1");
  if (b == kBadIndex) return false;
  std::swap(l->elements[a], l->elements[b]);
  RETURN_VAL(kNull);
}

ObjMap* map(Value v) { return asObj<ObjMap>(v); }

bool map_new(WrenVM* vm, Value* args) { RETURN_VAL(objVal(newMap(vm))); }

bool map_subscript(WrenVM* vm, Value* args) {
  if (!validateKey(vm, args[1])) return false;
  Value value = mapGet(map(args[0]), args[1]);
  // mapGet reports a missing key as kUndefined, which is turned into null here. A key stored with
  // null thus reads the same as a missing one; map_containsKey tells them apart.
  RETURN_VAL(value == kUndefined ? kNull : value);
}

bool map_subscriptSetter(WrenVM* vm, Value* args) {
  if (!validateKey(vm, args[1])) return false;
  mapSet(vm, map(args[0]), args[1], args[2]);
  RETURN_VAL(args[2]);
}

// Does the same store as map_subscriptSetter but returns the map instead of the value, so further
// entries can be chained on.
bool map_addCore(WrenVM* vm, Value* args) {
  if (!validateKey(vm, args[1])) return false;
  mapSet(vm, map(args[0]), args[1], args[2]);
  RETURN_VAL(args[0]);
}

bool map_clear(WrenVM* vm, Value* args) {
  mapClear(vm, map(args[0]));
  RETURN_VAL(kNull);
}

bool map_containsKey(WrenVM* vm, Value* args) {
  if (!validateKey(vm, args[1])) return false;
  RETURN_BOOL(mapGet(map(args[0]), args[1]) != kUndefined);
}

bool map_count(WrenVM*, Value* args) { RETURN_NUM(map(args[0])->count); }

bool map_remove(WrenVM* vm, Value* args) {
  if (!validateKey(vm, args[1])) return false;
  RETURN_VAL(mapRemove(vm, map(args[0]), args[1]));
}

// The iterator is a slot number in the entries array, not a running count of keys. With capacity
// 16 and keys in slots 3 and 9, null gives 3, 3 gives 9, and 9 gives false.
bool map_iterate(WrenVM* vm, Value* args) {
  ObjMap* m = map(args[0]);
  if (m->count == 0) RETURN_VAL(kFalse);
  uint32_t index = 0;
  if (!isNull(args[1])) {
    if (!validateInt(vm, args[1], "Iterator")) return false;
    double i = asNum(args[1]);
    // Checked while still a double, so the cast below gets a value that fits. The last slot passes
    // and yields an index equal to the capacity, which the loop then skips.
    if (i < 0 || i >= m->capacity) RETURN_VAL(kFalse);
    index = static_cast<uint32_t>(i) + 1;
  }
  for (; index < m->capacity; ++index) {
    if (m->entries[index].key != kUndefined) RETURN_NUM(index);
  }
  RETURN_VAL(kFalse);
}

// Shared lookup for the key and value iterators. The entry handed back points into the map's own
// array, so read it before doing anything that may change the map.
bool mapEntryAt(WrenVM* vm, Value* args, MapEntry** entry) {
  ObjMap* m = map(args[0]);
  uint32_t index = validateIndex(vm, args[1], m->capacity, "Iterator");
  if (index == kBadIndex) return false;
  *entry = &m->entries[index];
  // A slot number can be in bounds and still hold no key, for instance when a script makes up its
  // own iterator.
  if ((*entry)->key == kUndefined) RETURN_ERROR("Invalid map iterator.");
  return true;
}

bool map_keyIteratorValue(WrenVM* vm, Value* args) {
  MapEntry* entry = nullptr;
  if (!mapEntryAt(vm, args, &entry)) return false;
  RETURN_VAL(entry->key);
}

bool map_valueIteratorValue(WrenVM* vm, Value* args) {
  MapEntry* entry = nullptr;
  if (!mapEntryAt(vm, args, &entry)) return false;
  RETURN_VAL(entry->value);
}

ObjRange* range(Value v) { return asObj<ObjRange>(v); }

bool range_from(WrenVM*, Value* args) { RETURN_NUM(range(args[0])->from); }
bool range_to(WrenVM*, Value* args) { RETURN_NUM(range(args[0])->to); }
// The ends may run downwards, so the smaller one has to be picked: 5..1 has from 5 and min 1.
bool range_min(WrenVM*, Value* args) { RETURN_NUM(std::fmin(range(args[0])->from, range(args[0])->to)); }
bool range_max(WrenVM*, Value* args) { RETURN_NUM(std::fmax(range(args[0])->from, range(args[0])->to)); }
bool range_isInclusive(WrenVM*, Value* args) { RETURN_BOOL(range(args[0])->isInclusive); }

// The iterator is the current number itself, which is why range_iteratorValue just hands it back.
// Steps are 1 towards the far end: 1..3 gives 1, 2, 3, and 3...1 gives 3, 2.
bool range_iterate(WrenVM* vm, Value* args) {
  ObjRange* r = range(args[0]);
  // An exclusive range with equal ends is empty and must stop before its first value is given out.
  // The inclusive 2..2 gives 2 once, then steps to 1 and ends.
  if (r->from == r->to && !r->isInclusive) RETURN_VAL(kFalse);
  if (isNull(args[1])) RETURN_NUM(r->from);
  if (!validateNum(vm, args[1], "Iterator")) return false;
  double i = asNum(args[1]);
  if (r->from < r->to) {
    i += 1;
    if (i > r->to) RETURN_VAL(kFalse);
  } else {
    i -= 1;
    if (i < r->to) RETURN_VAL(kFalse);
  }
  // Reached when a step lands exactly on the end. In 1...2.5 that does not happen: 2 is given out,
  // and the next step to 3 has already gone past the end.
  if (!r->isInclusive && i == r->to) RETURN_VAL(kFalse);
  RETURN_NUM(i);
}

bool range_iteratorValue(WrenVM*, Value* args) { RETURN_VAL(args[1]); }

bool range_toString(WrenVM* vm, Value* args) {
  ObjRange* r = range(args[0]);
  std::string text = formatNumber(r->from) + (r->isInclusive ? ".." : "...") + formatNumber(r->to);
  RETURN_VAL(stringValue(vm, text));
}

struct Entry {
  const char* name;
  PrimitiveFn fn;
};

// The count is passed separately because the array reaches this function as a plain pointer.
void bindAll(WrenVM* vm, ObjClass* cls, const Entry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) bindPrimitive(vm, cls, entries[i].name, entries[i].fn);
}

}  // namespace

void bindCollectionPrimitives(WrenVM* vm) {
  bindPrimitive(vm, vm->listClass->obj.classObj, "new()", list_new);
  bindPrimitive(vm, vm->listClass->obj.classObj, "filled(_,_)", list_filled);
  const Entry lists[] = {
      {"[_]", list_subscript}, {"[_]=(_)", list_subscriptSetter}, {"*(_)", list_repeat},
      {"add(_)", list_add},
      {"addCore_(_)", list_addCore}, {"clear()", list_clear}, {"count", list_count},
      {"insert(_,_)", list_insert}, {"iterate(_)", list_iterate},
      {"iteratorValue(_)", list_iteratorValue}, {"removeAt(_)", list_removeAt},
      {"remove(_)", list_remove}, {"indexOf(_)", list_indexOf}, {"swap(_,_)", list_swap}};
  bindAll(vm, vm->listClass, lists, sizeof lists / sizeof lists[0]);
  bindPrimitive(vm, vm->mapClass->obj.classObj, "new()", map_new);
  const Entry maps[] = {
      {"[_]", map_subscript}, {"[_]=(_)", map_subscriptSetter}, {"addCore_(_,_)", map_addCore},
      {"clear()", map_clear}, {"containsKey(_)", map_containsKey}, {"count", map_count},
      {"remove(_)", map_remove}, {"iterate(_)", map_iterate},
      {"keyIteratorValue_(_)", map_keyIteratorValue},
      {"valueIteratorValue_(_)", map_valueIteratorValue}};
  bindAll(vm, vm->mapClass, maps, sizeof maps / sizeof maps[0]);
  const Entry ranges[] = {
      {"from", range_from}, {"to", range_to}, {"min", range_min}, {"max", range_max},
      {"isInclusive", range_isInclusive}, {"iterate(_)", range_iterate},
      {"iteratorValue(_)", range_iteratorValue}, {"toString", range_toString}};
  bindAll(vm, vm->rangeClass, ranges, sizeof ranges / sizeof ranges[0]);
}

}  // namespace wren
