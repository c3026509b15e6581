// Constructors of every heap object, built-in equality and hashing, and the Map table.
#include <new>

#include "vm.h"

namespace wren {
namespace {

// Builds the VM's heap objects, compares and hashes values, runs the open-addressing table behind
// maps, and keeps the method symbol and module variable tables. Constructors go through allocate,
// which can start a collection, so objects passed in must be reachable and a new object must be
// complete before the next such allocation. Map calls go through findEntry, which picks a hash and
// an equality test by key type and hands both to probe. Map tables and fiber stacks come straight
// from the host allocator and are charged with trackBytes, so growing them does not collect.
template <typename T>
T* allocate(WrenVM* vm, size_t extra, ObjType type, ObjClass* cls) {
  Obj* raw = allocateObject(vm, sizeof(T) + extra, type, cls);
  // allocateObject has already set the type, class and list link, and constructing T over them may
  // reset them, so the header is copied out and put back. A lost next link would cut the older
  // objects out of vm->objects.
  Obj header = *raw;
  T* obj = new (raw) T;
  obj->obj = header;
  return obj;
}

uint64_t bitsOf(double d) { return numVal(d); }

// The shifts carry high bits down into the low ones, which matter most because probe masks the
// hash to the table size. The result keeps 30 bits.
uint32_t hashBits(uint64_t x) {
  x = ~x + (x << 18);
  x = x ^ (x >> 31);
  x = x * 21;
  x = x ^ (x >> 11);
  x = x + (x << 6);
  x = x ^ (x >> 22);
  return static_cast<uint32_t>(x & 0x3fffffff);
}

// Numbers and singletons hash their bits directly; keeping that inline spares the hot
// numeric-key path a call per probe sequence.
uint32_t keyHash(Value key) { return isObj(key) ? hashValue(key) : hashBits(key); }

// Finds the entry for key, or the slot where it would be inserted; equal(entryKey) tells
// whether a stored key other than key's own bits matches.
template <typename Equal>
inline bool probe(MapEntry* entries, uint32_t capacity, Value key, uint32_t hash, Equal equal,
                  MapEntry** result) {
  uint32_t mask = capacity - 1;  // capacities are powers of two
  uint32_t start = hash & mask;
  uint32_t index = start;
  MapEntry* tombstone = nullptr;
  do {
    MapEntry* entry = &entries[index];
    // An undefined key marks a slot without an entry, and its value tells which kind: false for
    // never used, true for removed. The search ends at a never-used slot but walks past a removed
    // one, because the wanted key may have been placed further along.
    if (entry->key == kUndefined) {
      if (isFalsy(entry->value)) {
        *result = tombstone != nullptr ? tombstone : entry;
        return false;
      }
      // The first removed slot is kept for an insert to reuse, but the search goes on, since the
      // key may still turn up later in the run.
      if (tombstone == nullptr) tombstone = entry;
    } else if (entry->key == key || equal(entry->key)) {
      *result = entry;
      return true;
    }
    // Wraps at the end of the table: with capacity 16, a hash of 47 starts at slot 15 and goes on
    // to slot 0.
    index = (index + 1) & mask;
  } while (index != start);
  *result = tombstone;
  // Getting here means the table has no never-used slot. mapSet keeps at least a quarter of the
  // slots free of live entries, so a removed one was found on the way.
  return false;
}

bool findEntry(MapEntry* entries, uint32_t capacity, Value key, MapEntry** result) {
  // A map without a table has capacity 0, from which probe would make a mask of all ones. result
  // is left untouched in this case.
  if (capacity == 0) return false;
  // Non-object keys are equal exactly when their bits are.
  if (!isObj(key)) {
    return probe(entries, capacity, key, hashBits(key), [](Value) { return false; }, result);
  }
  if (isString(key)) {
    // Every stored string key has its hash computed, so most other keys differ there.
    ObjString* wanted = asString(key);
    uint32_t hash = stringHash(wanted);
    auto equal = [wanted, hash](Value other) {
      if (!isString(other)) return false;
      ObjString* stored = asString(other);
      return stored->hash == hash && stored->length == wanted->length &&
             std::memcmp(stored->chars, wanted->chars, wanted->length) == 0;
    };
    return probe(entries, capacity, key, hash, equal, result);
  }
  auto equal = [key](Value other) { return valuesEqual(other, key); };
  return probe(entries, capacity, key, hashValue(key), equal, result);
}

bool insertEntry(MapEntry* entries, uint32_t capacity, Value key, Value value) {
  MapEntry* entry = nullptr;
  // An equal key already in the table stays as it is and only its value changes. The return value
  // tells mapSet whether the count goes up.
  if (findEntry(entries, capacity, key, &entry)) {
    entry->value = value;
    return false;
  }
  entry->key = key;
  entry->value = value;
  return true;
}

// Re-inserts an entry into a fresh array during a rehash. The array holds no tombstones and
// no equal key yet, so the find rule always ends at the first empty slot from the hash: going
// straight there gives the same position without comparing keys.
void placeEntry(MapEntry* entries, uint32_t mask, const MapEntry& entry) {
  uint32_t index = keyHash(entry.key) & mask;
  while (entries[index].key != kUndefined) index = (index + 1) & mask;
  entries[index] = entry;
}

// The most entries a table of capacity slots holds before it grows: three quarters, exactly,
// as capacities are powers of two (or 0). Dividing first keeps it inside 32 bits, which
// capacity * 75 leaves from 2^26 slots on.
uint32_t loadLimit(uint32_t capacity) { return capacity / 4 * 3; }

// capacity must be a power of two. The new table is obtained before the old one is touched, so a
// failed allocation leaves the map as it was. Calling the host directly matters because the key
// and value passed to mapSet may not be reachable yet. Markers of removed entries are not carried
// over.
void resizeMap(WrenVM* vm, ObjMap* map, uint32_t capacity) {
  auto* entries = static_cast<MapEntry*>(
      vm->config.reallocateFn(nullptr, sizeof(MapEntry) * capacity, vm->config.userData));
  if (entries == nullptr) throw std::bad_alloc();
  trackBytes(vm, sizeof(MapEntry) * capacity);
  for (uint32_t i = 0; i < capacity; ++i) entries[i] = MapEntry{kUndefined, kFalse};
  for (uint32_t i = 0; i < map->capacity; ++i) {
    MapEntry& old = map->entries[i];
    if (old.key != kUndefined) placeEntry(entries, capacity - 1, old);
  }
  reallocate(vm, map->entries, sizeof(MapEntry) * map->capacity, 0);
  map->entries = entries;
  map->capacity = capacity;
}

}  // namespace

uint32_t hashBytes(const char* bytes, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    // Each byte is widened as a signed value, so 0xc3 is mixed in as 0xffffffc3, whether or not
    // the platform's char is signed.
    hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i])));
    hash *= 16777619u;
  }
  return hash;
}

namespace {
// Refuses a String whose length the 32-bit field would wrap; checked before allocating, so
// an impossible request costs nothing.
void checkStringLength(size_t length) {
  if (length > kMaxStringLength) [[unlikely]] throw std::bad_alloc();
}
}  // namespace

ObjString* newStringUninitialized(WrenVM* vm, size_t length) {
  checkStringLength(length);
  auto* s = allocate<ObjString>(vm, length, ObjType::String, vm->stringClass);
  s->length = static_cast<uint32_t>(length);
  s->chars[length] = '\0';
  return s;
}

// Discards any cached hash, which could not match characters written later.
void finishString(ObjString* s) { s->obj.hashed = false; }


ObjString* newString(WrenVM* vm, const char* text, size_t length) {
  checkStringLength(length);
  auto* s = allocate<ObjString>(vm, length, ObjType::String, vm->stringClass);
  s->length = static_cast<uint32_t>(length);
  if (length > 0) std::memcpy(s->chars, text, length);
  s->chars[length] = '\0';
  s->obj.hashed = false;
  return s;
}

Value stringValue(WrenVM* vm, std::string_view s) { return objVal(newString(vm, s)); }

// Writes one to four bytes without a terminator and returns how many, so out needs room for four.
// A value above 0x10ffff writes nothing and returns 0.
int utf8Encode(int value, char* out) {
  auto* b = reinterpret_cast<unsigned char*>(out);
  if (value <= 0x7f) {
    b[0] = static_cast<unsigned char>(value);
    return 1;
  }
  if (value <= 0x7ff) {
    // The first byte takes the top five bits and the second the low six: 0xe9 becomes c3 a9.
    b[0] = static_cast<unsigned char>(0xc0 | ((value >> 6) & 0x1f));
    b[1] = static_cast<unsigned char>(0x80 | (value & 0x3f));
    return 2;
  }
  if (value <= 0xffff) {
    // The same split over three bytes turns 0x20ac into e2 82 ac.
    b[0] = static_cast<unsigned char>(0xe0 | ((value >> 12) & 0x0f));
    b[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3f));
    b[2] = static_cast<unsigned char>(0x80 | (value & 0x3f));
    return 3;
  }
  if (value <= 0x10ffff) {
    b[0] = static_cast<unsigned char>(0xf0 | ((value >> 18) & 0x07));
    b[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3f));
    b[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3f));
    b[3] = static_cast<unsigned char>(0x80 | (value & 0x3f));
    return 4;
  }
  return 0;
}

// length is the number of bytes available from bytes on, not the length of the character. The
// result is -1 when there are no bytes, when the first one cannot start a sequence, or when the
// sequence is broken or cut short.
int utf8Decode(const unsigned char* bytes, uint32_t length) {
  if (length == 0) return -1;
  if (bytes[0] <= 0x7f) return bytes[0];
  int value;
  uint32_t remaining;
  if ((bytes[0] & 0xe0) == 0xc0) {
    value = bytes[0] & 0x1f;
    remaining = 1;
  } else if ((bytes[0] & 0xf0) == 0xe0) {
    value = bytes[0] & 0x0f;
    remaining = 2;
  } else if ((bytes[0] & 0xf8) == 0xf0) {
    value = bytes[0] & 0x07;
    remaining = 3;
  } else {
    return -1;
  }
  // Checked before the loop, so a sequence cut off by the end of the string is not read past it.
  if (remaining > length - 1) return -1;
  for (uint32_t i = 1; i <= remaining; ++i) {
    if ((bytes[i] & 0xc0) != 0x80) return -1;
    // Each following byte adds six bits: for c3 a9 the value goes from 3 to 3 * 64 + 41 = 233.
    value = (value << 6) | (bytes[i] & 0x3f);
  }
  return value;
}

ObjString* stringFromCodePoint(WrenVM* vm, int value) {
  char buffer[4];
  int length = utf8Encode(value, buffer);
  return newString(vm, buffer, static_cast<size_t>(length));
}

// index is a byte offset and must be below the string's length. s has to be reachable, because the
// new string is allocated before its bytes are copied.
ObjString* stringCodePointAt(WrenVM* vm, ObjString* s, uint32_t index) {
  auto* bytes = reinterpret_cast<const unsigned char*>(s->chars) + index;
  int cp = utf8Decode(bytes, s->length - index);
  // A byte that does not start a complete sequence comes back alone as a one-byte string, so such
  // data can still be read piece by piece.
  if (cp == -1) return newString(vm, s->chars + index, 1);
  return stringFromCodePoint(vm, cp);
}

int64_t stringFind(ObjString* haystack, ObjString* needle, uint32_t start) {
  // An empty needle matches where the search starts, even at the end of the haystack.
  if (needle->length == 0) return start;
  // The first test keeps the subtraction from wrapping, and together they ensure that last is not
  // below start. With lengths 5 and 2, start 3 is the last position that can match.
  if (start >= haystack->length || needle->length > haystack->length - start) return -1;
  uint32_t last = haystack->length - needle->length;
  for (uint32_t i = start; i <= last; ++i) {
    if (std::memcmp(haystack->chars + i, needle->chars, needle->length) == 0) return i;
  }
  return -1;
}

ObjList* newList(WrenVM* vm, size_t count) {
  if (count > kMaxListCount) throw std::bad_alloc();
  auto* list = allocate<ObjList>(vm, 0, ObjType::List, vm->listClass);
  list->elements = VmVector<Value>(VmAllocator<Value>(vm));
  list->elements.assign(count, kNull);
  return list;
}

namespace {
// Makes room for one more element: doubling, but never past kMaxListCount. Most lists built
// element by element are short (string interpolation makes one each time): starting at four
// spares them two regrowths.
[[gnu::noinline]] void growList(ObjList* list) {
  size_t count = list->elements.size();
  if (count >= kMaxListCount) throw std::bad_alloc();
  size_t capacity = count < 2 ? 4 : count * 2;
  if (capacity > kMaxListCount) capacity = kMaxListCount;
  list->elements.reserve(capacity);
}
}  // namespace

void listAdd(WrenVM*, ObjList* list, Value value) {
  if (list->elements.size() == list->elements.capacity()) growList(list);
  list->elements.push_back(value);
}

void listInsert(WrenVM*, ObjList* list, Value value, size_t index) {
  if (list->elements.size() == list->elements.capacity()) growList(list);
  list->elements.insert(list->elements.begin() + static_cast<std::ptrdiff_t>(index), value);
}

ObjMap* newMap(WrenVM* vm) {
  auto* map = allocate<ObjMap>(vm, 0, ObjType::Map, vm->mapClass);
  // No table exists until the first mapSet, so an empty map costs only its object.
  map->capacity = 0;
  map->count = 0;
  map->entries = nullptr;
  return map;
}

Value mapGet(ObjMap* map, Value key) {
  MapEntry* entry = nullptr;
  if (findEntry(map->entries, map->capacity, key, &entry)) return entry->value;
  // Undefined means the key is absent, which keeps it apart from a key stored with null.
  return kUndefined;
}

void mapSet(WrenVM* vm, ObjMap* map, Value key, Value value) {
  if (map->count + 1 > loadLimit(map->capacity)) {
    // A full table of the largest size still takes new values for the keys it has.
    if (map->capacity >= kMaxMapCapacity) {
      MapEntry* entry = nullptr;
      if (!findEntry(map->entries, map->capacity, key, &entry)) throw std::bad_alloc();
      entry->value = value;
      return;
    }
    uint32_t capacity = map->capacity * 2;
    if (capacity < 16) capacity = 16;
    resizeMap(vm, map, capacity);
  }
  if (insertEntry(map->entries, map->capacity, key, value)) map->count++;
}

void mapClear(WrenVM* vm, ObjMap* map) {
  reallocate(vm, map->entries, sizeof(MapEntry) * map->capacity, 0);
  map->entries = nullptr;
  map->capacity = 0;
  map->count = 0;
}

Value mapRemove(WrenVM* vm, ObjMap* map, Value key) {
  MapEntry* entry = nullptr;
  if (!findEntry(map->entries, map->capacity, key, &entry)) return kNull;
  Value value = entry->value;
  entry->key = kUndefined;
  entry->value = kTrue;
  map->count--;
  if (map->count == 0) {
    mapClear(vm, map);
  } else if (map->capacity > 16 && map->count < loadLimit(map->capacity / 2)) {
    uint32_t capacity = map->capacity / 2;
    if (capacity < 16) capacity = 16;
    resizeMap(vm, map, capacity);
  }
  return value;
}

// These are the kinds of value for which hashValue gives a useful hash; other objects all hash to
// 0 there.
bool isValidMapKey(Value key) {
  if (isNum(key) || isBool(key) || isNull(key)) return true;
  return isString(key) || isRange(key) || isClass(key);
}

ObjRange* newRange(WrenVM* vm, double from, double to, bool isInclusive) {
  auto* range = allocate<ObjRange>(vm, 0, ObjType::Range, vm->rangeClass);
  range->from = from;
  range->to = to;
  range->isInclusive = isInclusive;
  return range;
}

ObjFn* newFn(WrenVM* vm, ObjModule* module, int maxSlots) {
  auto* fn = allocate<ObjFn>(vm, 0, ObjType::Fn, vm->fnClass);
  // The three vectors are replaced by empty ones whose allocator holds this VM.
  fn->code = VmVector<uint8_t>(VmAllocator<uint8_t>(vm));
  fn->constants = VmVector<Value>(VmAllocator<Value>(vm));
  fn->lines = VmVector<int>(VmAllocator<int>(vm));
  fn->module = module;
  fn->maxSlots = maxSlots;
  fn->numUpvalues = 0;
  fn->arity = 0;
  return fn;
}

ObjClosure* newClosure(WrenVM* vm, ObjFn* fn) {
  // fn->numUpvalues must be final by now, because it fixes how many slots follow the closure and
  // is copied for objectSize to use later.
  size_t extra = sizeof(ObjUpvalue*) * static_cast<size_t>(fn->numUpvalues);
  auto* closure = allocate<ObjClosure>(vm, extra, ObjType::Closure, vm->fnClass);
  closure->fn = fn;
  closure->superclass = nullptr;
  closure->fieldBase = 0;
  closure->numUpvalues = fn->numUpvalues;
  for (int i = 0; i < fn->numUpvalues; ++i) closure->upvalues[i] = nullptr;
  return closure;
}

ObjUpvalue* newUpvalue(WrenVM* vm, Value* value) {
  auto* up = allocate<ObjUpvalue>(vm, 0, ObjType::Upvalue, nullptr);
  up->value = value;
  up->closed = kNull;
  up->nextOpen = nullptr;
  up->fiber = nullptr;
  return up;
}

ObjClass* newSingleClass(WrenVM* vm, int numFields, ObjString* name) {
  // The class link starts as null, and newClass sets it to the metaclass afterwards.
  auto* cls = allocate<ObjClass>(vm, 0, ObjType::Class, nullptr);
  cls->methods = VmVector<Method>(VmAllocator<Method>(vm));
  cls->superclass = nullptr;
  cls->numFields = numFields;
  cls->name = name;
  cls->attributes = kNull;
  cls->allocate = nullptr;
  cls->finalize = nullptr;
  return cls;
}

void bindSuperclass(WrenVM*, ObjClass* subclass, ObjClass* superclass) {
  subclass->superclass = superclass;
  // Foreign classes (-1) keep their marker; their superclasses have no fields.
  if (subclass->numFields != -1) subclass->numFields += superclass->numFields;
  if (subclass->methods.size() < superclass->methods.size()) {
    subclass->methods.resize(superclass->methods.size());
  }
  // The superclass's entries overwrite the subclass's, so binding has to come before the subclass
  // gets its own methods. They are copies: a method bound to the superclass later does not reach
  // existing subclasses.
  for (size_t i = 0; i < superclass->methods.size(); ++i) {
    subclass->methods[i] = superclass->methods[i];
  }
}

ObjClass* newClass(WrenVM* vm, ObjClass* superclass, int numFields, ObjString* name) {
  std::string metaName(name->chars, name->length);
  metaName += " metaclass";
  // Each new object is rooted before the next allocation, as nothing else refers to it yet. The
  // caller keeps superclass reachable.
  pushRoot(vm, &name->obj);
  ObjString* metaString = newString(vm, metaName);
  pushRoot(vm, &metaString->obj);
  ObjClass* metaclass = newSingleClass(vm, 0, metaString);
  metaclass->obj.classObj = vm->classClass;
  // The metaclass now refers to its name, so rooting the metaclass is enough to keep both.
  popRoot(vm);
  pushRoot(vm, &metaclass->obj);
  // The metaclass inherits from the general class object and not from the superclass's metaclass,
  // so static methods are not inherited.
  bindSuperclass(vm, metaclass, vm->classClass);
  ObjClass* cls = newSingleClass(vm, numFields, name);
  cls->obj.classObj = metaclass;
  pushRoot(vm, &cls->obj);
  bindSuperclass(vm, cls, superclass);
  // The three pops release cls, the metaclass and name, in that order. The class is returned
  // unrooted.
  popRoot(vm);
  popRoot(vm);
  popRoot(vm);
  return cls;
}

ObjInstance* newInstance(WrenVM* vm, ObjClass* cls) {
  // numFields already includes inherited fields and must not be the -1 of a foreign class, which
  // would turn into a huge size.
  size_t extra = sizeof(Value) * static_cast<size_t>(cls->numFields);
  auto* inst = allocate<ObjInstance>(vm, extra, ObjType::Instance, cls);
  inst->numFields = cls->numFields;
  for (int i = 0; i < cls->numFields; ++i) inst->fields[i] = kNull;
  return inst;
}

ObjForeign* newForeign(WrenVM* vm, ObjClass* cls, size_t size) {
  auto* foreign = allocate<ObjForeign>(vm, size, ObjType::Foreign, cls);
  // objectSize reads this to work out how much memory to give back.
  foreign->size = size;
  std::memset(foreign->data, 0, size);
  return foreign;
}

ObjFiber* newFiber(WrenVM* vm, ObjClosure* closure) {
  if (closure != nullptr) pushRoot(vm, &closure->obj);
  auto* fiber = allocate<ObjFiber>(vm, 0, ObjType::Fiber, vm->fiberClass);
  fiber->frames = nullptr;
  fiber->numFrames = 0;
  fiber->frameCapacity = 0;
  if (closure != nullptr) popRoot(vm);
  // Complete without a stack first: the collector may meet the fiber if that allocation fails.
  fiber->stack = nullptr;
  fiber->stackTop = nullptr;
  fiber->stackCapacity = 0;
  fiber->openUpvalues = nullptr;
  fiber->caller = nullptr;
  fiber->error = kNull;
  fiber->state = FiberState::Other;
  fiber->frames = fiber->inlineFrames;
  fiber->frameCapacity = ObjFiber::kInlineFrames;
  size_t capacity = ObjFiber::kInlineSlots;
  if (closure != nullptr) {
    while (capacity < static_cast<size_t>(closure->fn->maxSlots) + 1) capacity *= 2;
  }
  Value* stack = fiber->inlineStack;
  if (capacity > ObjFiber::kInlineSlots) {
    stack = static_cast<Value*>(
        vm->config.reallocateFn(nullptr, sizeof(Value) * capacity, vm->config.userData));
    if (stack == nullptr) throw std::bad_alloc();
    trackBytes(vm, sizeof(Value) * capacity);
  }
  fiber->stack = stack;
  fiber->stackCapacity = capacity;
  fiber->stackTop = fiber->stack;
  if (closure != nullptr) {
    *fiber->stackTop++ = objVal(closure);
    appendCallFrame(vm, fiber, closure, fiber->stack);
  }
  return fiber;
}

void ensureStack(WrenVM* vm, ObjFiber* fiber, size_t needed) {
  if (needed <= fiber->stackCapacity) return;
  size_t capacity = fiber->stackCapacity < 16 ? 16 : fiber->stackCapacity;
  while (capacity < needed) capacity *= 2;
  Value* oldStack = fiber->stack;
  bool wasInline = fiber->usesInlineStack();
  // The inline stack cannot be resized in place: the first growth copies it out.
  auto* stack = static_cast<Value*>(vm->config.reallocateFn(
      wasInline ? nullptr : fiber->stack, sizeof(Value) * capacity, vm->config.userData));
  if (stack == nullptr) throw std::bad_alloc();  // the old stack is still there
  if (wasInline) {
    std::memcpy(stack, oldStack, sizeof(Value) * static_cast<size_t>(fiber->stackTop - oldStack));
  }
  fiber->stack = stack;
  trackBytes(vm, sizeof(Value) * (capacity - (wasInline ? 0 : fiber->stackCapacity)));
  fiber->stackCapacity = capacity;
  if (fiber->stack == oldStack) return;
  auto move = [&](Value* p) { return fiber->stack + (p - oldStack); };
  if (vm->apiStack >= oldStack && vm->apiStack <= fiber->stackTop) vm->apiStack = move(vm->apiStack);
  for (uint32_t i = 0; i < fiber->numFrames; ++i) {
    fiber->frames[i].stackStart = move(fiber->frames[i].stackStart);
  }
  for (ObjUpvalue* up = fiber->openUpvalues; up != nullptr; up = up->nextOpen) {
    up->value = move(up->value);
  }
  fiber->stackTop = move(fiber->stackTop);
}

void growFrames(WrenVM* vm, ObjFiber* fiber) {
  uint32_t capacity = fiber->frameCapacity < 4 ? 4 : fiber->frameCapacity * 2;  // inline: 2 -> 4
  auto* frames = static_cast<CallFrame*>(vmAllocate(vm, sizeof(CallFrame) * capacity));
  if (fiber->numFrames > 0) {
    std::memcpy(frames, fiber->frames, sizeof(CallFrame) * fiber->numFrames);
  }
  if (fiber->frames != nullptr && !fiber->usesInlineFrames()) {
    vmDeallocate(vm, fiber->frames, sizeof(CallFrame) * fiber->frameCapacity);
  }
  fiber->frames = frames;
  fiber->frameCapacity = capacity;
}

ObjModule* newModule(WrenVM* vm, ObjString* name) {
  if (name != nullptr) pushRoot(vm, &name->obj);
  auto* module = allocate<ObjModule>(vm, 0, ObjType::Module, nullptr);
  module->variables = VmVector<Value>(VmAllocator<Value>(vm));
  // The root can go before name is stored, because nothing in between allocates.
  if (name != nullptr) popRoot(vm);
  module->name = name;
  return module;
}

bool valuesEqual(Value a, Value b) {
  // Equal bits settle numbers, singletons and references to the same object. Past this, only two
  // objects of the same type can be equal, and only ranges and strings compare by content.
  if (a == b) return true;
  if (!isObj(a) || !isObj(b)) return false;
  Obj* x = asObjPtr(a);
  Obj* y = asObjPtr(b);
  if (x->type != y->type) return false;
  if (x->type == ObjType::Range) {
    auto* r = reinterpret_cast<ObjRange*>(x);
    auto* s = reinterpret_cast<ObjRange*>(y);
    return r->from == s->from && r->to == s->to && r->isInclusive == s->isInclusive;
  }
  if (x->type == ObjType::String) {
    return stringsEqual(reinterpret_cast<ObjString*>(x), reinterpret_cast<ObjString*>(y));
  }
  return false;
}

uint32_t hashValue(Value v) {
  if (!isObj(v)) return hashBits(v);
  Obj* o = asObjPtr(v);
  switch (o->type) {
    case ObjType::String: return stringHash(reinterpret_cast<ObjString*>(o));
    case ObjType::Range: {
      auto* r = reinterpret_cast<ObjRange*>(o);
      // Inclusiveness is not part of the hash, so 1..3 and 1...3 share one and valuesEqual tells
      // them apart.
      return hashBits(bitsOf(r->from)) ^ hashBits(bitsOf(r->to));
    }
    // Classes of the same name share a hash but remain different keys, because valuesEqual
    // compares classes by identity. The name must be set by now.
    case ObjType::Class: return stringHash(reinterpret_cast<ObjClass*>(o)->name);
    default: return 0;
  }
}

// Gives each signature one number for the whole VM, which is its position in methodNames and also
// its index in every class's methods vector. A new name is added on first use.
int methodSymbol(WrenVM* vm, std::string_view name) {
  std::string key(name);
  auto it = vm->methodSymbols.find(key);
  if (it != vm->methodSymbols.end()) return it->second;
  int symbol = static_cast<int>(vm->methodNames.size());
  vm->methodNames.push_back(key);
  vm->methodSymbols.emplace(std::move(key), symbol);
  return symbol;
}

void bindMethod(WrenVM*, ObjClass* cls, int symbol, const Method& method) {
  // Entries between the old end and symbol become default Method values.
  if (static_cast<size_t>(symbol) >= cls->methods.size()) {
    cls->methods.resize(static_cast<size_t>(symbol) + 1);
  }
  cls->methods[static_cast<size_t>(symbol)] = method;
}

void bindPrimitive(WrenVM* vm, ObjClass* cls, std::string_view name, PrimitiveFn fn) {
  Method method;
  method.type = MethodType::Primitive;
  method.primitive = fn;
  bindMethod(vm, cls, methodSymbol(vm, name), method);
}

// Puts a primitive in front of a method already written as a block and leaves its closure in
// place. If the class has no block under that name, nothing is bound, so this must run after the
// block methods are.
void bindFastPath(WrenVM* vm, ObjClass* cls, std::string_view name, PrimitiveFn fn) {
  auto symbol = static_cast<size_t>(methodSymbol(vm, name));
  if (symbol >= cls->methods.size() || cls->methods[symbol].type != MethodType::Block) return;
  cls->methods[symbol].type = MethodType::PrimitiveOrBlock;
  cls->methods[symbol].primitive = fn;
}

ObjModule* findModule(WrenVM* vm, std::string_view name) {
  for (ObjModule* module : vm->modules) {
    // A module without a name is passed over, so this lookup does not find it.
    if (module->name != nullptr && std::string_view(module->name->chars, module->name->length) == name) {
      return module;
    }
  }
  return nullptr;
}

// Returns the variable's position in module->variables, or -1 if the name is not known.
int findVariable(ObjModule* module, std::string_view name) {
  auto it = module->variableIndex.find(std::string(name));
  return it == module->variableIndex.end() ? -1 : it->second;
}

namespace {
int addVariable(ObjModule* module, std::string_view name, Value value) {
  // Indices stay within 0 to 65535, which fits in 16 bits. A full module gives -1.
  if (module->variables.size() >= 65536) return -1;
  int index = static_cast<int>(module->variables.size());
  // The three tables stay in step even when one of them cannot grow.
  std::string key(name);
  module->variables.push_back(value);
  try {
    module->variableNames.push_back(key);
    try {
      module->variableIndex.emplace(std::move(key), index);
    } catch (...) {
      module->variableNames.pop_back();
      throw;
    }
  } catch (...) {
    module->variables.pop_back();
    throw;
  }
  return index;
}
}  // namespace

// Returns the variable's index, or a negative code: -1 when the module is full, -2 when the name
// is already defined, -3 when a name starting with a lowercase letter was used before its
// definition.
int defineVariable(WrenVM*, ObjModule* module, std::string_view name, Value value, int* line) {
  int index = findVariable(module, name);
  if (index == -1) return addVariable(module, name, value);
  auto implicit = module->implicitLines.find(index);
  // Without an entry in implicitLines the existing variable came from a real definition, so this
  // is a second one and its value stays untouched.
  if (implicit == module->implicitLines.end()) return -2;
  // The line of the earlier use is passed out on success as well as with -3, and is left unset on
  // the other paths.
  if (line != nullptr) *line = implicit->second;
  module->implicitLines.erase(implicit);
  module->variables[static_cast<size_t>(index)] = value;
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') return -3;
  return index;
}

// Reserves a slot holding null for a name used before its definition and notes the line, so that
// defineVariable can fill in the same index later. The name must be new, as addVariable does not
// look for an existing one.
int declareImplicitVariable(WrenVM*, ObjModule* module, std::string_view name, int line) {
  int index = addVariable(module, name, kNull);
  if (index >= 0) module->implicitLines[index] = line;
  return index;
}

}  // namespace wren
