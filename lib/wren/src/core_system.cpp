// Primitives of System (output, clock, collection) and of Bool/Null via the shared binder.
#include <ctime>

#include "core_util.h"

namespace wren {

// Binds System's clock, gc and output primitives on its metaclass, after passing on to the binder
// of Bool and Null.
void bindBoolAndNullPrimitives(WrenVM* vm);

namespace {

bool system_clock(WrenVM*, Value* args) {
  // std::clock measures processor time used by the program, so time spent waiting may not show.
  RETURN_NUM(static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
}

bool system_gc(WrenVM* vm, Value* args) {
  collectGarbage(vm);
  RETURN_VAL(kNull);
}

bool system_writeString(WrenVM* vm, Value* args) {
  // Without a writeFn the text is dropped and the call still succeeds.
  if (vm->config.writeFn != nullptr && isString(args[1])) {
    vm->config.writeFn(vm, asString(args[1])->chars);
  }
  RETURN_VAL(args[1]);
}

}  // namespace

void bindMiscPrimitives(WrenVM* vm, ObjClass* systemClass) {
  bindBoolAndNullPrimitives(vm);
  ObjClass* meta = systemClass->obj.classObj;
  bindPrimitive(vm, meta, "clock", system_clock);
  bindPrimitive(vm, meta, "gc()", system_gc);
  bindPrimitive(vm, meta, "writeString_(_)", system_writeString);
}

}  // namespace wren
