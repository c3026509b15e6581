// Allocation through the host allocator and the precise mark-and-sweep collector.
#include <cstdlib>
#include <new>

#include "vm.h"

namespace wren {
namespace {

// Charges heap memory to a VM's byte count, keeps small freed objects in pools by size, and
// reclaims unreachable objects by mark and sweep. allocateObject charges the size, collects if the
// count passes nextGC, then takes a pooled block or asks the host, and links the object into
// vm->objects. collectGarbage marks from the roots through Marker, sweeps that list through
// freeObject and sets the next threshold. A collection can run inside allocateObject or a growing
// reallocate, so an object the caller still needs must be reachable from a root before either
// call.
size_t objectSize(Obj* obj) {
  // The result must match the size given to allocateObject, trailing arrays included, because
  // freeObject uses it to find the pool class and lower the byte count. The length and count
  // fields read here must therefore keep their values from creation on.
  switch (obj->type) {
    case ObjType::String: return sizeof(ObjString) + reinterpret_cast<ObjString*>(obj)->length;
    case ObjType::List: return sizeof(ObjList);
    case ObjType::Map: return sizeof(ObjMap);
    case ObjType::Range: return sizeof(ObjRange);
    case ObjType::Fn: return sizeof(ObjFn);
    case ObjType::Closure:
      return sizeof(ObjClosure) +
             sizeof(ObjUpvalue*) * static_cast<size_t>(reinterpret_cast<ObjClosure*>(obj)->numUpvalues);
    case ObjType::Upvalue: return sizeof(ObjUpvalue);
    case ObjType::Class: return sizeof(ObjClass);
    case ObjType::Instance:
      return sizeof(ObjInstance) +
             sizeof(Value) * static_cast<size_t>(reinterpret_cast<ObjInstance*>(obj)->numFields);
    case ObjType::Foreign: return sizeof(ObjForeign) + reinterpret_cast<ObjForeign*>(obj)->size;
    case ObjType::Fiber: return sizeof(ObjFiber);
    case ObjType::Module: return sizeof(ObjModule);
  }
  return 0;
}

// Marks with an explicit stack instead of recursion, so a long chain of objects does not deepen
// the call stack. An object in gray is marked, but its references are not followed yet.
struct Marker {
  WrenVM* vm;
  std::vector<Obj*> gray;

  void obj(Obj* o) {
    // Marking before the push lets an object enter the list at most once per collection, which
    // also ends cycles.
    if (o == nullptr || o->marked) return;
    o->marked = true;
    gray.push_back(o);
  }
  void value(Value v) {
    if (isObj(v)) obj(asObjPtr(v));
  }
  void drain() {
    while (!gray.empty()) {
      Obj* o = gray.back();
      gray.pop_back();
      blacken(o);
    }
  }
  void blacken(Obj* o);
  void fiber(ObjFiber* f);
};

void Marker::fiber(ObjFiber* f) {
  // Slots from stackTop up may hold stale values, so the scan stops there. A stack value that must
  // survive a collection has to lie below stackTop.
  for (Value* slot = f->stack; slot < f->stackTop; ++slot) value(*slot);
  for (uint32_t i = 0; i < f->numFrames; ++i) obj(&f->frames[i].closure->obj);
  for (ObjUpvalue* up = f->openUpvalues; up != nullptr; up = up->nextOpen) obj(&up->obj);
  if (f->caller != nullptr) obj(&f->caller->obj);
  value(f->error);
}

void Marker::blacken(Obj* o) {
  if (o->classObj != nullptr) obj(&o->classObj->obj);
  switch (o->type) {
    case ObjType::String:
    case ObjType::Range:
    case ObjType::Foreign: break;
    case ObjType::List:
      for (Value v : reinterpret_cast<ObjList*>(o)->elements) value(v);
      break;
    case ObjType::Map: {
      auto* map = reinterpret_cast<ObjMap*>(o);
      for (uint32_t i = 0; i < map->capacity; ++i) {
        value(map->entries[i].key);
        value(map->entries[i].value);
      }
      break;
    }
    case ObjType::Fn: {
      auto* fn = reinterpret_cast<ObjFn*>(o);
      for (Value v : fn->constants) value(v);
      if (fn->module != nullptr) obj(&fn->module->obj);
      break;
    }
    case ObjType::Closure: {
      auto* closure = reinterpret_cast<ObjClosure*>(o);
      obj(&closure->fn->obj);
      if (closure->superclass != nullptr) obj(&closure->superclass->obj);
      for (int i = 0; i < closure->numUpvalues; ++i) {
        if (closure->upvalues[i] != nullptr) obj(&closure->upvalues[i]->obj);
      }
      break;
    }
    case ObjType::Upvalue: {
      auto* up = reinterpret_cast<ObjUpvalue*>(o);
      value(up->closed);
      if (up->fiber != nullptr) obj(&up->fiber->obj);
      break;
    }
    case ObjType::Class: {
      auto* cls = reinterpret_cast<ObjClass*>(o);
      if (cls->superclass != nullptr) obj(&cls->superclass->obj);
      for (const Method& m : cls->methods) {
        if (m.closure != nullptr) obj(&m.closure->obj);
      }
      if (cls->name != nullptr) obj(&cls->name->obj);
      value(cls->attributes);
      break;
    }
    case ObjType::Instance: {
      auto* inst = reinterpret_cast<ObjInstance*>(o);
      for (int i = 0; i < inst->numFields; ++i) value(inst->fields[i]);
      break;
    }
    case ObjType::Fiber: fiber(reinterpret_cast<ObjFiber*>(o)); break;
    case ObjType::Module: {
      auto* module = reinterpret_cast<ObjModule*>(o);
      for (Value v : module->variables) value(v);
      if (module->name != nullptr) obj(&module->name->obj);
      break;
    }
  }
}

}  // namespace

void* reallocate(WrenVM* vm, void* memory, size_t oldSize, size_t newSize) {
  // Charging first lets the threshold test below count this request. The subtraction stops at zero
  // because the unsigned count would otherwise wrap to a huge value and force collections.
  vm->bytesAllocated += newSize;
  vm->bytesAllocated -= oldSize < vm->bytesAllocated ? oldSize : vm->bytesAllocated;
  // A call that frees or shrinks does not collect. The sweep depends on this, since freeObject
  // comes through here with a new size of zero.
  if (newSize > oldSize && (vm->gcStress || vm->bytesAllocated > vm->nextGC)) {
    collectGarbage(vm);
  }
  void* result = vm->config.reallocateFn(memory, newSize, vm->config.userData);
  // A null result for size zero is an ordinary free. On failure the charge is undone: with 100
  // bytes counted, growing a block from 40 to 80 gives 140, then 60, then 100 again.
  if (result == nullptr && newSize > 0) {
    // The old block, if any, is still there.
    vm->bytesAllocated -= newSize < vm->bytesAllocated ? newSize : vm->bytesAllocated;
    vm->bytesAllocated += oldSize;
    throw std::bad_alloc();
  }
  return result;
}

// Charges memory taken directly from the host allocator. It does not test the threshold, so it
// cannot start a collection.
void trackBytes(WrenVM* vm, size_t bytes) { vm->bytesAllocated += bytes; }

// Unlike reallocate this does not collect, so callers need not root anything first. A block taken
// with a null VM comes from malloc and must go back through vmDeallocate with a null VM too.
void* vmAllocate(WrenVM* vm, size_t bytes) {
  void* memory = vm == nullptr ? std::malloc(bytes)
                               : vm->config.reallocateFn(nullptr, bytes, vm->config.userData);
  if (memory == nullptr) throw std::bad_alloc();
  if (vm != nullptr) vm->bytesAllocated += bytes;
  return memory;
}

void vmDeallocate(WrenVM* vm, void* memory, size_t bytes) {
  if (vm == nullptr) {
    std::free(memory);
    return;
  }
  vm->bytesAllocated -= bytes < vm->bytesAllocated ? bytes : vm->bytesAllocated;
  vm->config.reallocateFn(memory, 0, vm->config.userData);
}

namespace {

// Size classes are 24, 40, 56, ... bytes (16k + 8): the usual malloc hands out 16-byte
// multiples with an 8-byte header, so such a request fills its block exactly, where a
// 16-byte multiple would waste another 16 bytes per object.
constexpr size_t kClassBase = 24;

// The size class of an object of size bytes, or -1 when it is too large to pool.
int poolClass(size_t size) {
  if (size > WrenVM::kPoolLargest) return -1;
  if (size <= kClassBase) return 0;
  return static_cast<int>((size - kClassBase + WrenVM::kPoolStep - 1) / WrenVM::kPoolStep);
}

size_t classBytes(int poolIndex) {
  return kClassBase + static_cast<size_t>(poolIndex) * WrenVM::kPoolStep;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Gives an object's memory back, to the pool while there is room, to the host otherwise.
// Under GC stress or AddressSanitizer nothing is pooled, so a freed object that is still
// referenced is caught there instead of being silently reused.
void releaseObjectMemory(WrenVM* vm, Obj* obj, size_t size) {
  int index = poolClass(size);
  if (index >= 0 && (vm->gcStress || kSanitized)) {
    size_t bytes = classBytes(index);
    vm->bytesAllocated -= bytes < vm->bytesAllocated ? bytes : vm->bytesAllocated;
    vm->config.reallocateFn(obj, 0, vm->config.userData);
    return;
  }
  if (index < 0) {
    reallocate(vm, obj, size, 0);
    return;
  }
  size_t bytes = classBytes(index);
  vm->bytesAllocated -= bytes < vm->bytesAllocated ? bytes : vm->bytesAllocated;
  if (vm->pooledBytes + bytes > vm->poolLimit) {
    vm->config.reallocateFn(obj, 0, vm->config.userData);
    return;
  }
  obj->next = vm->pool[index];
  vm->pool[index] = obj;
  vm->pooledBytes += bytes;
}

// Frees pooled memory until the pool holds at most limit bytes.
void trimPool(WrenVM* vm, size_t limit) {
  constexpr size_t kClasses = sizeof(vm->pool) / sizeof(vm->pool[0]);
  for (size_t index = 0; index < kClasses && vm->pooledBytes > limit; ++index) {
    while (vm->pool[index] != nullptr && vm->pooledBytes > limit) {
      Obj* obj = vm->pool[index];
      vm->pool[index] = obj->next;
      vm->pooledBytes -= classBytes(static_cast<int>(index));
      vm->config.reallocateFn(obj, 0, vm->config.userData);
    }
  }
}

}  // namespace

void releasePool(WrenVM* vm) { trimPool(vm, 0); }

Obj* allocateObject(WrenVM* vm, size_t size, ObjType type, ObjClass* cls) {
  void* memory;
  int index = poolClass(size);
  if (index < 0) {
    memory = reallocate(vm, nullptr, 0, size);
  } else {
    // Small objects take their class's whole size, so any object of the class fits the
    // memory another one left; the accounting and the collection point are reallocate's.
    size = classBytes(index);
    vm->bytesAllocated += size;
    // This has to come before the pool is read, since the sweep can add blocks to this class and
    // trimPool can free some of them.
    if (vm->gcStress || vm->bytesAllocated > vm->nextGC) collectGarbage(vm);
    if (vm->pool[index] != nullptr) {
      memory = vm->pool[index];
      vm->pool[index] = vm->pool[index]->next;
      vm->pooledBytes -= size;
    } else {
      memory = vm->config.reallocateFn(nullptr, size, vm->config.userData);
      if (memory == nullptr) {
        vm->bytesAllocated -= size < vm->bytesAllocated ? size : vm->bytesAllocated;
        throw std::bad_alloc();
      }
    }
  }
  // A pooled block still holds the bytes of its last object, so the whole block is cleared.
  std::memset(memory, 0, size);
  auto* obj = static_cast<Obj*>(memory);
  obj->type = type;
  obj->marked = false;
  obj->classObj = cls;
  // From here a sweep can meet the object, so its constructor must give it valid fields before
  // anything else that may collect.
  obj->next = vm->objects;
  vm->objects = obj;
  return obj;
}

void freeObject(WrenVM* vm, Obj* obj) {
  size_t size = objectSize(obj);
  switch (obj->type) {
    case ObjType::List: reinterpret_cast<ObjList*>(obj)->~ObjList(); break;
    case ObjType::Map: {
      auto* map = reinterpret_cast<ObjMap*>(obj);
      reallocate(vm, map->entries, sizeof(MapEntry) * map->capacity, 0);
      break;
    }
    case ObjType::Fn: reinterpret_cast<ObjFn*>(obj)->~ObjFn(); break;
    case ObjType::Class: reinterpret_cast<ObjClass*>(obj)->~ObjClass(); break;
    case ObjType::Foreign: {
      auto* foreign = reinterpret_cast<ObjForeign*>(obj);
      if (obj->classObj != nullptr && obj->classObj->finalize != nullptr) {
        obj->classObj->finalize(foreign->data);
      }
      break;
    }
    case ObjType::Fiber: {
      auto* fiber = reinterpret_cast<ObjFiber*>(obj);
      if (fiber->stack != nullptr && !fiber->usesInlineStack()) {
        reallocate(vm, fiber->stack, sizeof(Value) * fiber->stackCapacity, 0);
      }
      if (fiber->frames != nullptr && !fiber->usesInlineFrames()) {
        vmDeallocate(vm, fiber->frames, sizeof(CallFrame) * fiber->frameCapacity);
      }
      break;
    }
    case ObjType::Module: reinterpret_cast<ObjModule*>(obj)->~ObjModule(); break;
    default: break;
  }
  releaseObjectMemory(vm, obj, size);
}

void collectGarbage(WrenVM* vm) {
  Marker marker{vm, {}};
  try {
    for (ObjModule* module : vm->modules) marker.obj(&module->obj);
    for (Obj* root : vm->tempRoots) marker.obj(root);
    for (WrenHandle* h = vm->handles; h != nullptr; h = h->next) marker.value(h->value);
    if (vm->fiber != nullptr) marker.obj(&vm->fiber->obj);
    if (vm->lastModule != nullptr) marker.obj(&vm->lastModule->obj);
    if (vm->outOfMemory != nullptr) marker.obj(&vm->outOfMemory->obj);
    marker.drain();
    if (vm->compiler != nullptr) {
      markCompilerRoots(vm, vm->compiler, [&marker](Obj* o) { marker.obj(o); });
      marker.drain();
    }
  } catch (const std::bad_alloc&) {
    // The gray stack could not grow. Objects left marked would pass unscanned next time, so
    // the marks go and this collection frees nothing.
    for (Obj* obj = vm->objects; obj != nullptr; obj = obj->next) obj->marked = false;
    throw;
  }
  Obj** link = &vm->objects;
  while (*link != nullptr) {
    Obj* obj = *link;
    if (obj->marked) {
      obj->marked = false;
      link = &obj->next;
    } else {
      *link = obj->next;
      freeObject(vm, obj);
    }
  }
  size_t live = vm->bytesAllocated;
  vm->nextGC = live + live * static_cast<size_t>(vm->config.heapGrowthPercent) / 100;
  if (vm->nextGC < vm->config.minHeapSize) vm->nextGC = vm->config.minHeapSize;
  vm->poolLimit = vm->nextGC - live;
  trimPool(vm, vm->poolLimit);
}

}  // namespace wren
