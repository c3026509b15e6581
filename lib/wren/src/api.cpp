// The public C embedding functions: VM lifetime, slots, handles, calls and the extension.
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "opcodes.h"
#include "vm.h"

using namespace wren;

namespace {

// A size of 0 means free, handled apart because realloc with size 0 differs between C libraries.
// The null returned then is not a failure; for any other size it is.
void* defaultReallocate(void* memory, size_t newSize, void*) {
  if (newSize == 0) {
    std::free(memory);
    return nullptr;
  }
  return std::realloc(memory, newSize);
}

// No range check: apiStack must be set and the index must lie below the count the host asked
// wrenEnsureSlots for.
Value& slot(WrenVM* vm, int index) { return vm->apiStack[index]; }

// Links the new handle in at the head of vm->handles. The block is raw memory from reallocateFn,
// so every field has to be assigned here.
WrenHandle* newHandle(WrenVM* vm, Value value) {
  auto* handle = static_cast<WrenHandle*>(
      vm->config.reallocateFn(nullptr, sizeof(WrenHandle), vm->config.userData));
  if (handle == nullptr) throw std::bad_alloc();
  handle->value = value;
  handle->prev = nullptr;
  handle->next = vm->handles;
  if (vm->handles != nullptr) vm->handles->prev = handle;
  vm->handles = handle;
  return handle;
}

void setSlot(WrenVM* vm, int index, Value value) { vm->apiStack[index] = value; }

}  // namespace

extern "C" {

int wrenGetVersionNumber(void) { return WREN_VERSION_NUMBER; }

void wrenInitConfiguration(WrenConfiguration* c) {
  c->reallocateFn = defaultReallocate;
  c->resolveModuleFn = nullptr;
  c->loadModuleFn = nullptr;
  c->bindForeignMethodFn = nullptr;
  c->bindForeignClassFn = nullptr;
  c->writeFn = nullptr;
  c->errorFn = nullptr;
  c->initialHeapSize = 1024 * 1024 * 10;
  c->minHeapSize = 1024 * 1024;
  c->heapGrowthPercent = 50;
  c->userData = nullptr;
  c->callForeignFn = nullptr;
}

WrenVM* wrenNewVM(WrenConfiguration* configuration) {
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  if (configuration != nullptr) config = *configuration;
  if (config.reallocateFn == nullptr) config.reallocateFn = defaultReallocate;
  void* memory = config.reallocateFn(nullptr, sizeof(WrenVM), config.userData);
  if (memory == nullptr) throw std::bad_alloc();
  auto* vm = new (memory) WrenVM();
  vm->config = config;
  vm->nextGC = config.initialHeapSize;
  vm->poolLimit = config.initialHeapSize;
  const char* stress = std::getenv("WREN_GC_STRESS");
  vm->gcStress = stress != nullptr && stress[0] == '1';
  initializeCore(vm);
  return vm;
}

void wrenFreeVM(WrenVM* vm) {
  vm->poolLimit = 0;  // nothing will be allocated again: free each object at once
  while (vm->objects != nullptr) {
    Obj* next = vm->objects->next;
    freeObject(vm, vm->objects);
    vm->objects = next;
  }
  while (vm->handles != nullptr) {
    WrenHandle* next = vm->handles->next;
    vm->config.reallocateFn(vm->handles, 0, vm->config.userData);
    vm->handles = next;
  }
  releasePool(vm);
  WrenReallocateFn reallocateFn = vm->config.reallocateFn;
  void* userData = vm->config.userData;
  vm->~WrenVM();
  reallocateFn(vm, 0, userData);
}

void wrenCollectGarbage(WrenVM* vm) {
  try {
    collectGarbage(vm);
  } catch (const std::bad_alloc&) {
    // Nothing was freed and nothing changed; the host asked for a collection, not an error.
  }
  releasePool(vm);  // the host asked for its memory back
}

WrenInterpretResult wrenInterpret(WrenVM* vm, const char* module, const char* source) {
  return interpretInModule(vm, module, source);
}

// Builds a small stub function whose code makes one method call and returns the result, then wraps
// its closure in a handle for wrenCall. The parameter count comes from the underscores in the
// signature: "add(_,_)" has 2, a bare getter name has 0.
WrenHandle* wrenMakeCallHandle(WrenVM* vm, const char* signature) {
  size_t length = std::strlen(signature);
  int numParams = 0;
  if (length > 0 && signature[length - 1] == ')') {
    for (size_t i = length; i-- > 0 && signature[i] != '(';) {
      if (signature[i] == '_') numParams++;
    }
  }
  // Subscripts keep parameters in brackets, and a subscript setter has both kinds: "[_]=(_)"
  // counts 1 above and 1 here, so 2.
  if (length > 0 && signature[0] == '[') {
    for (size_t i = 0; i < length && signature[i] != ']'; ++i) {
      if (signature[i] == '_') numParams++;
    }
  }
  int symbol = methodSymbol(vm, std::string_view(signature, length));
  // No module, which is why wrenGetFrameModule returns null for this frame. The extra slot is for
  // the receiver.
  ObjFn* fn = newFn(vm, nullptr, numParams + 1);
  // The function stays rooted while the closure is allocated, and the closure while the handle is,
  // because nothing else refers to them yet and a collection could free them.
  pushRoot(vm, &fn->obj);
  fn->arity = numParams;
  // The call opcodes must be consecutive for the sum to pick the right one. The symbol follows as
  // two bytes, high first: 0x0123 becomes 01 23.
  fn->code = {static_cast<uint8_t>(OP_CALL_0 + numParams), static_cast<uint8_t>((symbol >> 8) & 0xff),
              static_cast<uint8_t>(symbol & 0xff), OP_RETURN, OP_END};
  fn->lines.assign(fn->code.size(), 0);
  fn->debugName = signature;
  ObjClosure* closure = newClosure(vm, fn);
  popRoot(vm);
  pushRoot(vm, &closure->obj);
  WrenHandle* handle = newHandle(vm, objVal(closure));
  popRoot(vm);
  return handle;
}

WrenInterpretResult wrenCall(WrenVM* vm, WrenHandle* method) {
  auto* closure = asObj<ObjClosure>(method->value);
  ObjFiber* fiber = vm->fiber;
  vm->lastRunPending = false;
  vm->pendingModule = nullptr;
  vm->suspendedModule = nullptr;
  if (fiber == nullptr || vm->apiStack == nullptr) return WREN_RESULT_RUNTIME_ERROR;
  fiber->stackTop = vm->apiStack + closure->fn->arity + 1;
  fiber->numFrames = 0;
  fiber->caller = nullptr;
  fiber->error = kNull;
  fiber->state = FiberState::Root;
  size_t start = static_cast<size_t>(vm->apiStack - fiber->stack);
  try {
    ensureStack(vm, fiber, start + static_cast<size_t>(closure->fn->maxSlots) + 1);
    appendCallFrame(vm, fiber, closure, vm->apiStack);
  } catch (const std::bad_alloc&) {
    reportOutOfMemory(vm);
    vm->fiber = nullptr;
    vm->apiStack = nullptr;
    return WREN_RESULT_RUNTIME_ERROR;
  }
  vm->apiStack = nullptr;
  WrenInterpretResult result = runInterpreter(vm, fiber);
  noteRunEnd(vm, fiber, result);
  if (result == WREN_RESULT_SUCCESS && fiber->numFrames == 0 && vm->fiber == nullptr) {
    vm->fiber = fiber;
    vm->apiStack = fiber->stack;
    fiber->stackTop = fiber->stack + 1;
  } else {
    vm->fiber = nullptr;
    vm->apiStack = nullptr;
  }
  return result;
}

WrenHandle* wrenGetSlotHandle(WrenVM* vm, int index) { return newHandle(vm, slot(vm, index)); }

// Unlinks in constant time through both neighbours; the head has no prev, so vm->handles moves on
// instead.
void wrenReleaseHandle(WrenVM* vm, WrenHandle* handle) {
  if (handle->prev != nullptr) handle->prev->next = handle->next;
  if (handle->next != nullptr) handle->next->prev = handle->prev;
  if (vm->handles == handle) vm->handles = handle->next;
  vm->config.reallocateFn(handle, 0, vm->config.userData);
}

int wrenGetSlotCount(WrenVM* vm) {
  if (vm->apiStack == nullptr || vm->fiber == nullptr) return 0;
  return static_cast<int>(vm->fiber->stackTop - vm->apiStack);
}

// Only grows: asking for fewer slots than exist changes nothing. With 1 slot and a request for 3,
// slots 1 and 2 become null and slot 0 keeps its value.
void wrenEnsureSlots(WrenVM* vm, int numSlots) {
  if (vm->apiStack == nullptr) {
    vm->fiber = newFiber(vm, nullptr);
    vm->apiStack = vm->fiber->stack;
  }
  int current = static_cast<int>(vm->fiber->stackTop - vm->apiStack);
  if (current >= numSlots) return;
  // Slots may start partway up the stack, so the size to ensure is counted from the stack's base.
  size_t base = static_cast<size_t>(vm->apiStack - vm->fiber->stack);
  ensureStack(vm, vm->fiber, base + static_cast<size_t>(numSlots));
  for (int i = current; i < numSlots; ++i) vm->apiStack[i] = kNull;
  vm->fiber->stackTop = vm->apiStack + numSlots;
}

WrenType wrenGetSlotType(WrenVM* vm, int index) {
  Value v = slot(vm, index);
  if (isBool(v)) return WREN_TYPE_BOOL;
  if (isNum(v)) return WREN_TYPE_NUM;
  if (isForeign(v)) return WREN_TYPE_FOREIGN;
  if (isList(v)) return WREN_TYPE_LIST;
  if (isMap(v)) return WREN_TYPE_MAP;
  if (isNull(v)) return WREN_TYPE_NULL;
  if (isString(v)) return WREN_TYPE_STRING;
  // Values with no type of their own in the API, such as classes and fibers, end here.
  return WREN_TYPE_UNKNOWN;
}

// Anything other than true reads as false, null included.
bool wrenGetSlotBool(WrenVM* vm, int index) { return slot(vm, index) == kTrue; }

// Returns the string's own characters, not a copy, so the pointer is good only while that string
// lives. The length matters when the text contains NUL bytes.
const char* wrenGetSlotBytes(WrenVM* vm, int index, int* length) {
  ObjString* s = asString(slot(vm, index));
  *length = static_cast<int>(s->length);
  return s->chars;
}

double wrenGetSlotDouble(WrenVM* vm, int index) { return asNum(slot(vm, index)); }

void* wrenGetSlotForeign(WrenVM* vm, int index) { return asObj<ObjForeign>(slot(vm, index))->data; }

const char* wrenGetSlotString(WrenVM* vm, int index) { return asString(slot(vm, index))->chars; }

void wrenSetSlotBool(WrenVM* vm, int index, bool value) { setSlot(vm, index, boolVal(value)); }

void wrenSetSlotBytes(WrenVM* vm, int index, const char* bytes, size_t length) {
  setSlot(vm, index, objVal(newString(vm, bytes, length)));
}

void wrenSetSlotDouble(WrenVM* vm, int index, double value) { setSlot(vm, index, numVal(value)); }

// The class is read before the result is stored, so both slots may be the same.
void* wrenSetSlotNewForeign(WrenVM* vm, int index, int classSlot, size_t size) {
  auto* cls = asObj<ObjClass>(slot(vm, classSlot));
  ObjForeign* foreign = newForeign(vm, cls, size);
  setSlot(vm, index, objVal(foreign));
  return foreign->data;
}

void wrenSetSlotNewList(WrenVM* vm, int index) { setSlot(vm, index, objVal(newList(vm, 0))); }

void wrenSetSlotNewMap(WrenVM* vm, int index) { setSlot(vm, index, objVal(newMap(vm))); }

void wrenSetSlotNull(WrenVM* vm, int index) { setSlot(vm, index, kNull); }

void wrenSetSlotString(WrenVM* vm, int index, const char* text) {
  setSlot(vm, index, objVal(newString(vm, text, std::strlen(text))));
}

void wrenSetSlotHandle(WrenVM* vm, int index, WrenHandle* handle) { setSlot(vm, index, handle->value); }

int wrenGetListCount(WrenVM* vm, int index) {
  return static_cast<int>(asObj<ObjList>(slot(vm, index))->elements.size());
}

void wrenGetListElement(WrenVM* vm, int listSlot, int index, int elementSlot) {
  ObjList* list = asObj<ObjList>(slot(vm, listSlot));
  // With 3 elements, -1 becomes 2, the last one. The result is not range-checked, so the index
  // must lie between -count and count - 1.
  if (index < 0) index += static_cast<int>(list->elements.size());
  setSlot(vm, elementSlot, list->elements[static_cast<size_t>(index)]);
}

void wrenSetListElement(WrenVM* vm, int listSlot, int index, int elementSlot) {
  ObjList* list = asObj<ObjList>(slot(vm, listSlot));
  if (index < 0) index += static_cast<int>(list->elements.size());
  list->elements[static_cast<size_t>(index)] = slot(vm, elementSlot);
}

void wrenInsertInList(WrenVM* vm, int listSlot, int index, int elementSlot) {
  ObjList* list = asObj<ObjList>(slot(vm, listSlot));
  // One more than in the getters, since inserting may also append: with 3 elements, -1 becomes 3,
  // the end.
  if (index < 0) index += static_cast<int>(list->elements.size()) + 1;
  listInsert(vm, list, slot(vm, elementSlot), static_cast<size_t>(index));
}

int wrenGetMapCount(WrenVM* vm, int index) { return static_cast<int>(asObj<ObjMap>(slot(vm, index))->count); }

// Guards the map functions that call it. A refused key raises a runtime error if there is a fiber
// to carry it; otherwise the caller just sees false.
static bool validApiKey(WrenVM* vm, Value key) {
  if (isValidMapKey(key)) return true;
  if (vm->fiber != nullptr) runtimeErrorMessage(vm, "Key must be a value type.");
  return false;
}

bool wrenGetMapContainsKey(WrenVM* vm, int mapSlot, int keySlot) {
  Value key = slot(vm, keySlot);
  if (!validApiKey(vm, key)) return false;
  // mapGet marks an absent key with kUndefined, so a key stored with the value null still counts
  // as present.
  return mapGet(asObj<ObjMap>(slot(vm, mapSlot)), key) != kUndefined;
}

void wrenGetMapValue(WrenVM* vm, int mapSlot, int keySlot, int valueSlot) {
  Value value = mapGet(asObj<ObjMap>(slot(vm, mapSlot)), slot(vm, keySlot));
  // kUndefined is internal and must not reach a slot. Absent keys and stored nulls therefore look
  // alike here; wrenGetMapContainsKey tells them apart.
  setSlot(vm, valueSlot, value == kUndefined ? kNull : value);
}

void wrenSetMapValue(WrenVM* vm, int mapSlot, int keySlot, int valueSlot) {
  Value key = slot(vm, keySlot);
  if (!validApiKey(vm, key)) return;
  mapSet(vm, asObj<ObjMap>(slot(vm, mapSlot)), key, slot(vm, valueSlot));
}

void wrenRemoveMapValue(WrenVM* vm, int mapSlot, int keySlot, int removedValueSlot) {
  Value key = slot(vm, keySlot);
  // On a refused key the map and removedValueSlot both stay as they were.
  if (!validApiKey(vm, key)) return;
  setSlot(vm, removedValueSlot, mapRemove(vm, asObj<ObjMap>(slot(vm, mapSlot)), key));
}

// If the module or the variable is missing, the slot silently keeps its old value; wrenHasVariable
// can check beforehand.
void wrenGetVariable(WrenVM* vm, const char* module, const char* name, int index) {
  ObjModule* m = findModule(vm, module);
  if (m == nullptr) return;
  int variable = findVariable(m, name);
  if (variable < 0) return;
  setSlot(vm, index, m->variables[static_cast<size_t>(variable)]);
}

bool wrenHasVariable(WrenVM* vm, const char* module, const char* name) {
  ObjModule* m = findModule(vm, module);
  return m != nullptr && findVariable(m, name) >= 0;
}

bool wrenHasModule(WrenVM* vm, const char* module) { return findModule(vm, module) != nullptr; }

void wrenAbortFiber(WrenVM* vm, int index) {
  // Only records the error. kNull is the value wrenCall stores for "no error", so pass a non-null
  // value.
  if (vm->fiber != nullptr) vm->fiber->error = slot(vm, index);
}

void* wrenGetUserData(WrenVM* vm) { return vm->config.userData; }

void wrenSetUserData(WrenVM* vm, void* userData) { vm->config.userData = userData; }

int wrenGetFrameCount(WrenVM* vm) {
  if (vm->fiber == nullptr) return 0;
  return static_cast<int>(vm->fiber->numFrames);
}

const char* wrenGetFrameModule(WrenVM* vm, int frame) {
  if (vm->fiber == nullptr || frame < 0) return nullptr;
  ObjFiber* fiber = vm->fiber;
  if (static_cast<uint32_t>(frame) >= fiber->numFrames) return nullptr;
  // Frames are stored outermost first, so the index is turned round: with 3 frames, frame 0 is
  // frames[2] and frame 2 is frames[0].
  const CallFrame& found = fiber->frames[fiber->numFrames - 1 - static_cast<uint32_t>(frame)];
  ObjModule* module = found.closure->fn->module;
  if (module == nullptr || module->name == nullptr) return nullptr;
  return module->name->chars;
}

bool wrenLastRunPending(WrenVM* vm, const char** module) {
  if (module != nullptr) {
    ObjModule* pending = vm->pendingModule;
    *module = pending != nullptr && pending->name != nullptr ? pending->name->chars : nullptr;
  }
  return vm->lastRunPending;
}

// Atomic bit operations change just the interrupt bit and leave the other bits of callChecks
// alone. Relaxed order is enough because the flag carries no other data with it.
void wrenSetInterrupt(WrenVM* vm, bool interrupted) {
  if (interrupted) {
    vm->callChecks.fetch_or(kCheckInterrupt, std::memory_order_relaxed);
  } else {
    vm->callChecks.fetch_and(static_cast<uint8_t>(~kCheckInterrupt), std::memory_order_relaxed);
  }
}

// The cursor is a position in the entry array, not a count of entries. With capacity 8 and entries
// at 2 and 5, it goes 0, 3, 6, then 8 with false. Entries must keep their places during the walk,
// so don't add or remove keys between calls.
bool wrenGetMapEntry(WrenVM* vm, int mapSlot, int* cursor, int keySlot, int valueSlot) {
  ObjMap* map = asObj<ObjMap>(slot(vm, mapSlot));
  for (uint32_t i = static_cast<uint32_t>(*cursor < 0 ? 0 : *cursor); i < map->capacity; ++i) {
    if (map->entries[i].key == kUndefined) continue;
    Value key = map->entries[i].key;
    Value value = map->entries[i].value;
    setSlot(vm, keySlot, key);
    setSlot(vm, valueSlot, value);
    *cursor = static_cast<int>(i) + 1;
    return true;
  }
  *cursor = static_cast<int>(map->capacity);
  return false;
}

void wrenImportModule(WrenVM* vm, int nameSlot) {
  ObjFiber* fiber = vm->fiber;
  if (fiber == nullptr || fiber->numFrames == 0 || vm->apiStack == nullptr) return;
  Value name = slot(vm, nameSlot);
  if (!isString(name)) {
    runtimeErrorMessage(vm, "Module name must be a string.");
    return;
  }
  const size_t roots = vm->tempRoots.size();
  try {
    Value imported = importModule(vm, name);
    slot(vm, 0) = kNull;
    if (hasError(fiber) || !isClosure(imported)) return;
    // The body runs as if the caller had called it in place of this method: its frame takes
    // the method's slots, and what it returns (null) becomes the method's result.
    auto* closure = asObj<ObjClosure>(imported);
    slot(vm, 0) = imported;
    const size_t start = static_cast<size_t>(vm->apiStack - fiber->stack);
    ensureStack(vm, fiber, start + static_cast<size_t>(closure->fn->maxSlots) + 1);
    appendCallFrame(vm, fiber, closure, vm->apiStack);
  } catch (const std::bad_alloc&) {
    abandonAllocation(vm, roots);
    fiber->error = objVal(vm->outOfMemory);
  } catch (const std::length_error&) {
    abandonAllocation(vm, roots);
    fiber->error = objVal(vm->outOfMemory);
  }
}

void wrenRefuseImport(WrenVM* vm, const char* reason) {
  try {
    vm->importRefusal = reason;
  } catch (const std::bad_alloc&) {
    vm->importRefusal.clear();  // the import still fails, with the message without reason
  }
}

void* wrenGetSlotForeignOf(WrenVM* vm, int index, WrenForeignMethodFn allocate) {
  Value value = slot(vm, index);
  if (allocate == nullptr || !isForeign(value)) return nullptr;
  ObjForeign* foreign = asObj<ObjForeign>(value);
  if (foreign->obj.classObj == nullptr || foreign->obj.classObj->allocate != allocate) return nullptr;
  return foreign->data;
}

}  // extern "C"
