// Creates the core module: the root classes, the Wren half of the core, and primitive binding.
#include "core_source.h"
#include "core_util.h"

namespace wren {
namespace {

// initializeCore declares these before compiling the core source, so that source can use a class
// name above the place where it defines the class.
const char* const kCoreNames[] = {
    "Bool", "Fiber", "Fn", "Null", "Num", "Sequence", "MapSequence", "SkipSequence",
    "TakeSequence", "WhereSequence", "List", "String", "StringByteSequence",
    "StringCodePointSequence", "Map", "MapKeySequence", "MapValueSequence", "MapEntry", "Range",
    "System", "ClassAttributes"};

// The name string is rooted because creating the class and the variable can allocate, and a
// collection would otherwise free it.
ObjClass* defineRootClass(WrenVM* vm, ObjModule* core, const char* name) {
  ObjString* nameString = newString(vm, name, std::strlen(name));
  pushRoot(vm, &nameString->obj);
  ObjClass* cls = newSingleClass(vm, 0, nameString);
  defineVariable(vm, core, name, objVal(cls), nullptr);
  popRoot(vm);
  return cls;
}

// The name must already be a variable in the module and hold a class, as the lookup result is used
// directly as an index.
ObjClass* coreClass(ObjModule* core, const char* name) {
  return asObj<ObjClass>(core->variables[static_cast<size_t>(findVariable(core, name))]);
}

// Objects made before their classes existed (the core source's own strings and functions).
void fixEarlyObjects(WrenVM* vm) {
  for (Obj* obj = vm->objects; obj != nullptr; obj = obj->next) {
    if (obj->classObj != nullptr) continue;
    if (obj->type == ObjType::String) obj->classObj = vm->stringClass;
    if (obj->type == ObjType::Fn || obj->type == ObjType::Closure) obj->classObj = vm->fnClass;
    if (obj->type == ObjType::Fiber) obj->classObj = vm->fiberClass;
    if (obj->type == ObjType::List) obj->classObj = vm->listClass;
    if (obj->type == ObjType::Map) obj->classObj = vm->mapClass;
  }
}

}  // namespace

// Converts a range over count elements into a start index, a step of 1 or -1, and a length; an
// empty result has step 0. On failure it returns false and leaves the outputs unwritten.
bool calculateRange(WrenVM* vm, ObjRange* range, uint32_t count, uint32_t* start, int* step,
                    uint32_t* length) {
  double n = count;
  // A range starting just past the last element is allowed when empty: with count 3, both 3...3
  // and 3..-1 give length 0. This must precede the index check on the start.
  if (range->from == n && range->to == (range->isInclusive ? -1.0 : n)) {
    *start = 0;
    *step = 0;
    *length = 0;
    return true;
  }
  uint32_t from = validateIndexValue(vm, count, range->from, "Range start");
  if (from == kBadIndex) return false;
  double to = range->to;
  if (!validateIntValue(vm, to, "Range end")) return false;
  // Negative ends count back from the end: with count 5, -1 becomes 4.
  if (to < 0) to += n;
  if (!range->isInclusive) {
    if (to == from) {
      *start = from;
      *step = 0;
      *length = 0;
      return true;
    }
    // Makes an exclusive end inclusive by moving it one step towards the start: 1...4 ends at 3,
    // and 4...1 ends at 2, both with length 3.
    to += to >= from ? -1 : 1;
  }
  // Checked after the adjustment, so an exclusive end equal to count passes.
  if (to < 0 || to >= n) return runtimeErrorMessage(vm, "Range end out of bounds.");
  auto end = static_cast<uint32_t>(to);
  *start = from;
  *step = from <= end ? 1 : -1;
  *length = (from <= end ? end - from : from - end) + 1;
  return true;
}

void initializeCore(WrenVM* vm) {
  ObjModule* core = newModule(vm, nullptr);
  vm->modules.push_back(core);
  // Before any code runs, which may need it; its class is filled in with the early objects'.
  vm->outOfMemory = newString(vm, "Out of memory.");

  vm->objectClass = defineRootClass(vm, core, "Object");
  vm->classClass = defineRootClass(vm, core, "Class");
  bindSuperclass(vm, vm->classClass, vm->objectClass);
  ObjClass* objectMeta = defineRootClass(vm, core, "Object metaclass");
  bindSuperclass(vm, objectMeta, vm->classClass);
  // Closes the metaclass loop by hand: Object's class is its metaclass, whose class is Class,
  // which is its own class.
  vm->objectClass->obj.classObj = objectMeta;
  objectMeta->obj.classObj = vm->classClass;
  vm->classClass->obj.classObj = vm->classClass;
  bindObjectAndClassPrimitives(vm, objectMeta);

  for (const char* name : kCoreNames) declareImplicitVariable(vm, core, name, 0);

  ObjClosure* closure = compileSource(vm, core, coreModuleSource(), false, true);
  if (closure == nullptr) return;
  pushRoot(vm, &closure->obj);
  ObjFiber* fiber = newFiber(vm, closure);
  popRoot(vm);
  runInterpreter(vm, fiber);
  vm->fiber = nullptr;

  // The class objects exist only once the core source has run, so the pointers are fetched here.
  vm->boolClass = coreClass(core, "Bool");
  vm->fiberClass = coreClass(core, "Fiber");
  vm->fnClass = coreClass(core, "Fn");
  vm->nullClass = coreClass(core, "Null");
  vm->numClass = coreClass(core, "Num");
  vm->stringClass = coreClass(core, "String");
  vm->listClass = coreClass(core, "List");
  vm->mapClass = coreClass(core, "Map");
  vm->rangeClass = coreClass(core, "Range");
  // Must follow the assignments above, since it copies those pointers into the classless objects.
  fixEarlyObjects(vm);

  bindNumPrimitives(vm);
  bindStringPrimitives(vm);
  bindCollectionPrimitives(vm);
  bindFiberPrimitives(vm);
  bindMiscPrimitives(vm, coreClass(core, "System"));
}

}  // namespace wren
