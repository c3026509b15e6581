// Primitives of Object, Class, Bool, Null and the Object metaclass.
#include "core_util.h"

namespace wren {
namespace {

// An object counts as true, so its negation is false. Bool and Null bind their own "!" in
// bindBoolAndNullPrimitives.
bool object_not(WrenVM*, Value* args) { RETURN_VAL(kFalse); }

bool object_is(WrenVM* vm, Value* args) {
  if (!isClass(args[1])) RETURN_ERROR("Right operand must be a class.");
  auto* target = asObj<ObjClass>(args[1]);
  // The walk starts at the value's own class, so an exact match counts as well as an inherited
  // one. It ends with false once a class has no superclass.
  for (ObjClass* cls = classOf(vm, args[0]); cls != nullptr; cls = cls->superclass) {
    if (cls == target) RETURN_VAL(kTrue);
  }
  RETURN_VAL(kFalse);
}

bool object_toString(WrenVM* vm, Value* args) {
  ObjClass* cls = classOf(vm, args[0]);
  RETURN_VAL(stringValue(vm, "instance of " + std::string(cls->name->chars, cls->name->length)));
}

bool object_type(WrenVM* vm, Value* args) { RETURN_VAL(objVal(classOf(vm, args[0]))); }
// Called on the class, so args[0] is the receiver and the two values to compare follow it. It uses
// the built-in comparison even if a class defines its own ==.
bool object_same(WrenVM*, Value* args) { RETURN_BOOL(valuesEqual(args[1], args[2])); }

bool class_name(WrenVM*, Value* args) { RETURN_VAL(objVal(asObj<ObjClass>(args[0])->name)); }

bool class_supertype(WrenVM*, Value* args) {
  ObjClass* superclass = asObj<ObjClass>(args[0])->superclass;
  // A class at the top of the hierarchy has no superclass, and the script sees null.
  RETURN_VAL(superclass == nullptr ? kNull : objVal(superclass));
}

bool class_attributes(WrenVM*, Value* args) { RETURN_VAL(asObj<ObjClass>(args[0])->attributes); }

bool bool_not(WrenVM*, Value* args) { RETURN_BOOL(args[0] != kTrue); }
bool bool_toString(WrenVM* vm, Value* args) {
  RETURN_VAL(stringValue(vm, args[0] == kTrue ? "true" : "false"));
}
bool null_not(WrenVM*, Value* args) { RETURN_VAL(kTrue); }
bool null_toString(WrenVM* vm, Value* args) { RETURN_VAL(stringValue(vm, "null")); }

}  // namespace

bool objectEquals(WrenVM*, Value* args) { RETURN_BOOL(valuesEqual(args[0], args[1])); }
bool objectNotEquals(WrenVM*, Value* args) { RETURN_BOOL(!valuesEqual(args[0], args[1])); }

// The order matters, because inheriting copies methods into a class. Object's methods are bound
// first, then copied into Class, and Class in turn is copied into the Object metaclass.
void bindObjectAndClassPrimitives(WrenVM* vm, ObjClass* objectMeta) {
  ObjClass* object = vm->objectClass;
  bindPrimitive(vm, object, "!", object_not);
  bindPrimitive(vm, object, "==(_)", objectEquals);
  bindPrimitive(vm, object, "!=(_)", objectNotEquals);
  bindPrimitive(vm, object, "is(_)", object_is);
  bindPrimitive(vm, object, "toString", object_toString);
  bindPrimitive(vm, object, "type", object_type);
  bindPrimitive(vm, objectMeta, "same(_,_)", object_same);
  // Class and the metaclass made before these bindings inherit them by copying again.
  ObjClass* cls = vm->classClass;
  bindSuperclass(vm, cls, object);
  bindPrimitive(vm, cls, "name", class_name);
  bindPrimitive(vm, cls, "supertype", class_supertype);
  // Bound after the copy from Object, so that a class prints its name instead of Object's general
  // text.
  bindPrimitive(vm, cls, "toString", class_name);
  bindPrimitive(vm, cls, "attributes", class_attributes);
  // A real copy, not a reference, because the next call changes objectMeta's own table. It keeps
  // same(_,_), which is bound again below; the index is in range since that method was bound
  // before the copy was taken.
  VmVector<Method> own = objectMeta->methods;
  bindSuperclass(vm, objectMeta, cls);
  int same = methodSymbol(vm, "same(_,_)");
  bindMethod(vm, objectMeta, same, own[static_cast<size_t>(same)]);
}

void bindBoolAndNullPrimitives(WrenVM* vm) {
  bindPrimitive(vm, vm->boolClass, "!", bool_not);
  bindPrimitive(vm, vm->boolClass, "toString", bool_toString);
  bindPrimitive(vm, vm->nullClass, "!", null_not);
  bindPrimitive(vm, vm->nullClass, "toString", null_toString);
}

}  // namespace wren
