// The bytecode interpreter: call frames, upvalues, classes, imports and error propagation.
#include <cstdio>
#include <new>
#include <stdexcept>

#include "opcodes.h"
#include "vm.h"

namespace wren {
namespace {

ObjUpvalue* captureUpvalue(WrenVM* vm, ObjFiber* fiber, Value* local) {
  ObjUpvalue* prev = nullptr;
  ObjUpvalue* up = fiber->openUpvalues;
  while (up != nullptr && up->value > local) {
    prev = up;
    up = up->nextOpen;
  }
  if (up != nullptr && up->value == local) return up;
  ObjUpvalue* created = newUpvalue(vm, local);
  created->nextOpen = up;
  if (prev == nullptr) {
    fiber->openUpvalues = created;
  } else {
    prev->nextOpen = created;
  }
  return created;
}

void closeUpvalues(ObjFiber* fiber, Value* last) {
  while (fiber->openUpvalues != nullptr && fiber->openUpvalues->value >= last) {
    ObjUpvalue* up = fiber->openUpvalues;
    up->closed = *up->value;
    up->value = &up->closed;
    fiber->openUpvalues = up->nextOpen;
  }
}

std::string nameOf(ObjString* s) { return std::string(s->chars, s->length); }

bool methodNotFound(WrenVM* vm, ObjClass* cls, int symbol) {
  return runtimeErrorMessage(vm, nameOf(cls->name) + " does not implement '" +
                                     vm->methodNames[static_cast<size_t>(symbol)] + "'.");
}

bool validateSuperclass(WrenVM* vm, Value name, Value superValue, int numFields) {
  std::string className = nameOf(asString(name));
  if (!isClass(superValue)) {
    return runtimeErrorMessage(vm, "Class '" + className + "' cannot inherit from a non-class object.");
  }
  auto* superclass = asObj<ObjClass>(superValue);
  ObjClass* builtins[] = {vm->classClass, vm->fiberClass, vm->fnClass, vm->listClass,
                          vm->mapClass, vm->rangeClass, vm->stringClass, vm->boolClass,
                          vm->nullClass, vm->numClass};
  for (ObjClass* b : builtins) {
    if (superclass == b) {
      return runtimeErrorMessage(vm, "Class '" + className + "' cannot inherit from built-in class '" +
                                         nameOf(superclass->name) + "'.");
    }
  }
  if (superclass->numFields == -1) {
    return runtimeErrorMessage(vm, "Class '" + className + "' cannot inherit from foreign class '" +
                                       nameOf(superclass->name) + "'.");
  }
  if (numFields == -1 && superclass->numFields > 0) {
    return runtimeErrorMessage(vm, "Foreign class '" + className +
                                       "' may not inherit from a class with fields.");
  }
  if (numFields + superclass->numFields > 255) {
    return runtimeErrorMessage(vm, "Class '" + className +
                                       "' may not have more than 255 fields, including inherited ones.");
  }
  return true;
}

void bindForeignClass(WrenVM* vm, ObjClass* cls, ObjModule* module) {
  WrenForeignClassMethods methods{nullptr, nullptr};
  const char* moduleName = module->name != nullptr ? module->name->chars : "";
  if (vm->config.bindForeignClassFn != nullptr) {
    methods = vm->config.bindForeignClassFn(vm, moduleName, cls->name->chars);
  }
  if (methods.allocate == nullptr && methods.finalize == nullptr &&
      std::strcmp(moduleName, "random") == 0) {
    methods = bindRandomForeignClass(cls->name->chars);
  }
  cls->allocate = methods.allocate;
  cls->finalize = methods.finalize;
}

// Executes OP_CLASS / OP_FOREIGN_CLASS with [name, superclass] on top of the stack.
bool createClass(WrenVM* vm, ObjFiber* fiber, int numFields, ObjModule* module) {
  Value name = fiber->stackTop[-2];
  Value superValue = fiber->stackTop[-1];
  if (!validateSuperclass(vm, name, superValue, numFields)) return false;
  // Both operands stay on the stack (and so reachable) until the class exists.
  ObjClass* cls = newClass(vm, asObj<ObjClass>(superValue), numFields, asString(name));
  fiber->stackTop--;
  fiber->stackTop[-1] = objVal(cls);
  if (numFields == -1) bindForeignClass(vm, cls, module);
  return true;
}

WrenForeignMethodFn findForeignMethod(WrenVM* vm, const char* module, const char* className,
                                      bool isStatic, const char* signature) {
  WrenForeignMethodFn method = nullptr;
  if (vm->config.bindForeignMethodFn != nullptr) {
    method = vm->config.bindForeignMethodFn(vm, module, className, isStatic, signature);
  }
  if (method == nullptr && std::strcmp(module, "meta") == 0) {
    method = bindMetaForeignMethod(className, isStatic, signature);
  }
  if (method == nullptr && std::strcmp(module, "random") == 0) {
    method = bindRandomForeignMethod(className, isStatic, signature);
  }
  return method;
}

bool bindMethodOp(WrenVM* vm, bool isStatic, int symbol, ObjModule* module, ObjClass* cls,
                  Value methodValue) {
  Method method;
  ObjClass* target = isStatic ? cls->obj.classObj : cls;
  if (isString(methodValue)) {
    const char* moduleName = module->name != nullptr ? module->name->chars : "";
    method.type = MethodType::Foreign;
    method.foreign = findForeignMethod(vm, moduleName, cls->name->chars, isStatic,
                                       asString(methodValue)->chars);
    if (method.foreign == nullptr) {
      return runtimeErrorMessage(vm, std::string("Could not find foreign method '") +
                                         asString(methodValue)->chars + "' for class " +
                                         nameOf(target->name) + " in module '" + moduleName + "'.");
    }
  } else {
    method.type = MethodType::Block;
    method.closure = asObj<ObjClosure>(methodValue);
    method.closure->superclass = target->superclass;
    method.closure->fieldBase = target->superclass != nullptr ? target->superclass->numFields : 0;
  }
  bindMethod(vm, target, symbol, method);
  return true;
}

void callForeign(WrenVM* vm, ObjFiber* fiber, WrenForeignMethodFn foreign, Value* args) {
  Value* savedApi = vm->apiStack;
  vm->apiStack = args;
  foreign(vm);
  fiber->stackTop = vm->apiStack + 1;
  vm->apiStack = savedApi;
}

bool createForeign(WrenVM* vm, ObjFiber* fiber, Value* stackStart) {
  ObjClass* cls = asObj<ObjClass>(stackStart[0]);
  if (cls->allocate == nullptr) {
    return runtimeErrorMessage(vm, "Foreign class '" + nameOf(cls->name) + "' has no allocator.");
  }
  Value* top = fiber->stackTop;
  Value* savedApi = vm->apiStack;
  vm->apiStack = stackStart;
  cls->allocate(vm);
  Value* start = vm->apiStack;
  vm->apiStack = savedApi;
  fiber->stackTop = start + (top - stackStart);
  return !hasError(fiber);
}

[[gnu::noinline]] bool growStack(WrenVM* vm, ObjFiber* fiber, size_t needed) {
  if (needed > vm->stackSlotLimit) return runtimeErrorMessage(vm, "Stack overflow.");
  ensureStack(vm, fiber, needed);
  return true;
}

// Pushes a frame for closure over the numArgs values on top of the stack; false (with the
// fiber's error set) when the stack would pass its limit. Only a growing stack can pass it, so
// the check costs nothing on the common path.
inline bool callFunction(WrenVM* vm, ObjFiber* fiber, ObjClosure* closure, int numArgs) {
  size_t start = static_cast<size_t>(fiber->stackTop - fiber->stack) - static_cast<size_t>(numArgs);
  size_t needed = start + static_cast<size_t>(closure->fn->maxSlots) + 1;
  if (needed > fiber->stackCapacity && !growStack(vm, fiber, needed)) return false;
  appendCallFrame(vm, fiber, closure, fiber->stack + start);
  return true;
}

// Walks the caller chain looking for a fiber run with try; false when nothing catches it.
bool propagateError(WrenVM* vm) {
  ObjFiber* failed = vm->fiber;
  Value error = failed->error;
  for (ObjFiber* current = failed; current != nullptr;) {
    current->error = error;
    if (current->state == FiberState::Try) {
      ObjFiber* caller = current->caller;
      caller->stackTop[-1] = error;
      vm->fiber = caller;
      return true;
    }
    ObjFiber* caller = current->caller;
    current->caller = nullptr;
    current = caller;
  }
  reportRuntimeError(vm, failed);
  vm->fiber = nullptr;
  return false;
}

bool shownInTrace(const CallFrame& frame) {
  ObjFn* fn = frame.closure->fn;
  return fn->module != nullptr && fn->module->name != nullptr;
}

WrenInterpretResult execute(WrenVM* vm);

}  // namespace

bool runtimeErrorMessage(WrenVM* vm, std::string_view message) {
  vm->fiber->error = stringValue(vm, message);
  return false;
}

void reportRuntimeError(WrenVM* vm, ObjFiber* fiber) {
  if (vm->config.errorFn == nullptr) return;
  const char* message = isString(fiber->error) ? asString(fiber->error)->chars : "[error object]";
  vm->config.errorFn(vm, WREN_ERROR_RUNTIME, nullptr, -1, message);
  // A runaway recursion leaves up to a million frames; both ends of the trace tell where it
  // started and what repeats, and the host's log is spared the rest. Nothing here allocates.
  constexpr size_t kEndFrames = 32;
  size_t total = 0;
  for (const CallFrame& frame : fiber->frames) total += shownInTrace(frame) ? 1 : 0;
  size_t index = 0;
  for (size_t i = fiber->frames.size(); i-- > 0;) {
    const CallFrame& frame = fiber->frames[i];
    if (!shownInTrace(frame)) continue;
    ObjFn* fn = frame.closure->fn;
    size_t position = index++;
    if (total > 2 * kEndFrames && position >= kEndFrames && position < total - kEndFrames) {
      if (position == kEndFrames) {
        char note[48];
        std::snprintf(note, sizeof note, "(%zu frames omitted)", total - 2 * kEndFrames);
        vm->config.errorFn(vm, WREN_ERROR_STACK_TRACE, fn->module->name->chars, -1, note);
      }
      continue;
    }
    size_t offset = static_cast<size_t>(frame.ip - fn->code.data());
    if (offset > 0) offset--;
    int line = offset < fn->lines.size() ? fn->lines[offset] : 0;
    vm->config.errorFn(vm, WREN_ERROR_STACK_TRACE, fn->module->name->chars, line,
                       fn->debugName.c_str());
  }
}

ObjModule* getOrCreateModule(WrenVM* vm, ObjString* name) {
  ObjModule* module = findModule(vm, std::string_view(name->chars, name->length));
  if (module != nullptr) return module;
  module = newModule(vm, name);
  vm->modules.push_back(module);
  ObjModule* core = vm->modules[0];
  for (size_t i = 0; i < core->variables.size(); ++i) {
    defineVariable(vm, module, core->variableNames[i], core->variables[i], nullptr);
  }
  return module;
}

Value importModule(WrenVM* vm, Value nameValue) {
  ObjString* name = asString(nameValue);
  ObjModule* importer = vm->fiber->frames.back().closure->fn->module;
  const char* importerName = importer->name != nullptr ? importer->name->chars : "";
  if (vm->config.resolveModuleFn != nullptr) {
    const char* resolved = vm->config.resolveModuleFn(vm, importerName, name->chars);
    if (resolved == nullptr) {
      runtimeErrorMessage(vm, std::string("Could not resolve module '") + name->chars +
                                  "' imported from '" + importerName + "'.");
      return kNull;
    }
    if (resolved != name->chars) {
      auto release = [vm, resolved] {
        vm->config.reallocateFn(const_cast<char*>(resolved), 0, vm->config.userData);
      };
      try {
        nameValue = stringValue(vm, resolved);
      } catch (...) {
        release();
        throw;
      }
      release();
      name = asString(nameValue);
    }
  }
  pushRoot(vm, &name->obj);
  ObjModule* existing = findModule(vm, std::string_view(name->chars, name->length));
  if (existing != nullptr) {
    popRoot(vm);
    vm->lastModule = existing;
    return objVal(existing);
  }
  WrenLoadModuleResult result{nullptr, nullptr, nullptr};
  if (vm->config.loadModuleFn != nullptr) result = vm->config.loadModuleFn(vm, name->chars);
  const char* source = result.source;
  bool builtin = false;
  if (source == nullptr) {
    if (std::strcmp(name->chars, "meta") == 0) source = metaModuleSource();
    if (std::strcmp(name->chars, "random") == 0) source = randomModuleSource();
    builtin = source != nullptr;
  }
  if (source == nullptr) {
    popRoot(vm);
    runtimeErrorMessage(vm, std::string("Could not load module '") + name->chars + "'.");
    return kNull;
  }
  ObjModule* module = nullptr;
  ObjClosure* closure = nullptr;
  try {
    module = getOrCreateModule(vm, name);
    closure = compileSource(vm, module, source, false, true);
  } catch (...) {
    // The host gets its source back even when compiling ran out of memory.
    if (!builtin && result.onComplete != nullptr) result.onComplete(vm, name->chars, result);
    throw;
  }
  if (!builtin && result.onComplete != nullptr) result.onComplete(vm, name->chars, result);
  popRoot(vm);
  if (closure == nullptr) {
    runtimeErrorMessage(vm, std::string("Could not compile module '") + module->name->chars + "'.");
    return kNull;
  }
  return objVal(closure);
}

void abandonAllocation(WrenVM* vm, size_t roots) {
  if (vm->tempRoots.size() > roots) vm->tempRoots.resize(roots);
  vm->compiler = nullptr;  // compiling never runs code, so no compile was under way before
}

void reportOutOfMemory(WrenVM* vm) {
  if (vm->config.errorFn != nullptr) {
    vm->config.errorFn(vm, WREN_ERROR_RUNTIME, nullptr, -1, vm->outOfMemory->chars);
  }
}

WrenInterpretResult runInterpreter(WrenVM* vm, ObjFiber* fiber) {
  vm->fiber = fiber;
  const size_t roots = vm->tempRoots.size();
  Value* const apiStack = vm->apiStack;
  for (;;) {
    try {
      return execute(vm);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Whatever the failed step had under way is dropped; its fiber fails and the error takes
    // the usual way to a try or to the host.
    abandonAllocation(vm, roots);
    vm->apiStack = apiStack;
    if (vm->fiber == nullptr) {
      reportOutOfMemory(vm);
      return WREN_RESULT_RUNTIME_ERROR;
    }
    vm->fiber->error = objVal(vm->outOfMemory);
    if (!propagateError(vm)) return WREN_RESULT_RUNTIME_ERROR;
    if (vm->fiber->frames.empty()) {
      vm->fiber = nullptr;
      return WREN_RESULT_SUCCESS;
    }
  }
}

namespace {

// The dispatch loop: runs vm->fiber from its current frame.
WrenInterpretResult execute(WrenVM* vm) {
  ObjFiber* fiber = vm->fiber;
  CallFrame* frame;
  Value* stackStart;
  const uint8_t* ip;
  ObjFn* fn;

#define LOAD_FRAME()                     \
  do {                                   \
    frame = &fiber->frames.back();       \
    stackStart = frame->stackStart;      \
    ip = frame->ip;                      \
    fn = frame->closure->fn;             \
  } while (0)
#define STORE_FRAME() frame->ip = ip
#define PUSH(v) (*fiber->stackTop++ = (v))
#define POP() (*--fiber->stackTop)
#define DROP() (fiber->stackTop--)
#define PEEK() (fiber->stackTop[-1])
#define PEEK2() (fiber->stackTop[-2])
#define READ_BYTE() (*ip++)
#define READ_SHORT() (ip += 2, static_cast<int>((ip[-2] << 8) | ip[-1]))
#define DISPATCH() goto* dispatchTable[*ip++]
#define RUNTIME_ERROR()      \
  do {                       \
    STORE_FRAME();           \
    goto handle_error;       \
  } while (0)

  static void* dispatchTable[] = {
      &&op_constant, &&op_null, &&op_false, &&op_true, &&op_load_local, &&op_store_local,
      &&op_load_upvalue, &&op_store_upvalue, &&op_load_module_var, &&op_store_module_var,
      &&op_load_field_this, &&op_store_field_this, &&op_load_field, &&op_store_field, &&op_pop,
      &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call,
      &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call, &&op_call,
      &&op_call,
      &&op_super, &&op_super, &&op_super, &&op_super, &&op_super, &&op_super, &&op_super,
      &&op_super, &&op_super, &&op_super, &&op_super, &&op_super, &&op_super, &&op_super,
      &&op_super, &&op_super, &&op_super,
      &&op_jump, &&op_loop, &&op_jump_if, &&op_and, &&op_or, &&op_close_upvalue, &&op_return,
      &&op_closure, &&op_construct, &&op_foreign_construct, &&op_class, &&op_foreign_class,
      &&op_end_class, &&op_method_instance, &&op_method_static, &&op_end_module,
      &&op_import_module, &&op_import_variable, &&op_end};
  static_assert(sizeof(dispatchTable) / sizeof(dispatchTable[0]) == OP_END + 1,
                "every opcode needs a handler");

  int numArgs;
  int symbol;
  Value* args;
  ObjClass* cls;

  LOAD_FRAME();
  DISPATCH();

op_constant:
  PUSH(fn->constants[static_cast<size_t>(READ_SHORT())]);
  DISPATCH();
op_null:
  PUSH(kNull);
  DISPATCH();
op_false:
  PUSH(kFalse);
  DISPATCH();
op_true:
  PUSH(kTrue);
  DISPATCH();
op_load_local:
  PUSH(stackStart[READ_BYTE()]);
  DISPATCH();
op_store_local:
  stackStart[READ_BYTE()] = PEEK();
  DISPATCH();
op_load_upvalue:
  PUSH(*frame->closure->upvalues[READ_BYTE()]->value);
  DISPATCH();
op_store_upvalue:
  *frame->closure->upvalues[READ_BYTE()]->value = PEEK();
  DISPATCH();
op_load_module_var:
  PUSH(fn->module->variables[static_cast<size_t>(READ_SHORT())]);
  DISPATCH();
op_store_module_var:
  fn->module->variables[static_cast<size_t>(READ_SHORT())] = PEEK();
  DISPATCH();
op_load_field_this:
  PUSH(asObj<ObjInstance>(stackStart[0])->fields[frame->closure->fieldBase + READ_BYTE()]);
  DISPATCH();
op_store_field_this:
  asObj<ObjInstance>(stackStart[0])->fields[frame->closure->fieldBase + READ_BYTE()] = PEEK();
  DISPATCH();
op_load_field: {
  auto* instance = asObj<ObjInstance>(POP());
  PUSH(instance->fields[frame->closure->fieldBase + READ_BYTE()]);
  DISPATCH();
}
op_store_field: {
  auto* instance = asObj<ObjInstance>(POP());
  instance->fields[frame->closure->fieldBase + READ_BYTE()] = PEEK();
  DISPATCH();
}
op_pop:
  DROP();
  DISPATCH();

op_call:
  numArgs = ip[-1] - OP_CALL_0 + 1;
  symbol = READ_SHORT();
  args = fiber->stackTop - numArgs;
  // Num is sealed and its operators are fixed primitives, so they can be evaluated inline.
  if (numArgs == 2 && symbol <= vm->numOperatorLast && isNum(args[0]) && isNum(args[1])) {
    double a = asNum(args[0]);
    double b = asNum(args[1]);
    Value result;
    switch (symbol - vm->numOperatorFirst) {
      case 0: result = numVal(a + b); break;
      case 1: result = numVal(a - b); break;
      case 2: result = numVal(a * b); break;
      case 3: result = numVal(a / b); break;
      case 4: result = boolVal(a < b); break;
      case 5: result = boolVal(a > b); break;
      case 6: result = boolVal(a <= b); break;
      case 7: result = boolVal(a >= b); break;
      case 8: result = boolVal(a == b); break;
      default: result = boolVal(a != b); break;
    }
    args[0] = result;
    fiber->stackTop--;
    DISPATCH();
  }
  cls = classOf(vm, args[0]);
  goto complete_call;

op_super:
  numArgs = ip[-1] - OP_SUPER_0 + 1;
  symbol = READ_SHORT();
  args = fiber->stackTop - numArgs;
  cls = frame->closure->superclass;
  if (cls == nullptr) cls = vm->objectClass;
  goto complete_call;

complete_call : {
  if (vm->instructionBudget >= 0 && --vm->instructionBudget < 0) {
    STORE_FRAME();
    runtimeErrorMessage(vm, "Instruction budget exhausted.");
    goto handle_error;
  }
  if (vm->interrupted.load(std::memory_order_relaxed)) {
    STORE_FRAME();
    runtimeErrorMessage(vm, "Interrupted by the host.");
    goto handle_error;
  }
  if (static_cast<size_t>(symbol) >= cls->methods.size() ||
      cls->methods[static_cast<size_t>(symbol)].type == MethodType::None) {
    STORE_FRAME();
    methodNotFound(vm, cls, symbol);
    goto handle_error;
  }
  const Method& method = cls->methods[static_cast<size_t>(symbol)];
  switch (method.type) {
    case MethodType::Primitive:
      STORE_FRAME();
      if (method.primitive(vm, args)) {
        fiber->stackTop -= numArgs - 1;
        DISPATCH();
      }
      goto after_switch;
    case MethodType::FunctionCall: {
      auto* closure = asObj<ObjClosure>(args[0]);
      if (numArgs - 1 < closure->fn->arity) {
        STORE_FRAME();
        runtimeErrorMessage(vm, "Function expects more arguments.");
        goto handle_error;
      }
      fiber->stackTop -= numArgs - 1 - closure->fn->arity;
      STORE_FRAME();
      if (!callFunction(vm, fiber, closure, closure->fn->arity + 1)) goto handle_error;
      LOAD_FRAME();
      DISPATCH();
    }
    case MethodType::Foreign:
      STORE_FRAME();
      callForeign(vm, fiber, method.foreign, args);
      LOAD_FRAME();
      if (hasError(fiber)) goto handle_error;
      DISPATCH();
    case MethodType::Block:
      STORE_FRAME();
      if (!callFunction(vm, fiber, method.closure, numArgs)) goto handle_error;
      LOAD_FRAME();
      DISPATCH();
    case MethodType::None:
      break;
  }
  DISPATCH();
}

after_switch:
  // A primitive failed or handed control to another fiber (or to the host).
  if (vm->fiber == nullptr) return WREN_RESULT_SUCCESS;
  fiber = vm->fiber;
  if (hasError(fiber)) goto handle_error;
  if (fiber->frames.empty()) {
    vm->fiber = nullptr;
    return WREN_RESULT_SUCCESS;
  }
  LOAD_FRAME();
  DISPATCH();

op_jump: {
  int offset = READ_SHORT();
  ip += offset;
  DISPATCH();
}
op_loop: {
  int offset = READ_SHORT();
  ip -= offset;
  if (vm->instructionBudget >= 0 && --vm->instructionBudget < 0) {
    STORE_FRAME();
    runtimeErrorMessage(vm, "Instruction budget exhausted.");
    goto handle_error;
  }
  if (vm->interrupted.load(std::memory_order_relaxed)) {
    STORE_FRAME();
    runtimeErrorMessage(vm, "Interrupted by the host.");
    goto handle_error;
  }
  DISPATCH();
}
op_jump_if: {
  int offset = READ_SHORT();
  Value condition = POP();
  if (isFalsy(condition)) ip += offset;
  DISPATCH();
}
op_and: {
  int offset = READ_SHORT();
  if (isFalsy(PEEK())) {
    ip += offset;
  } else {
    DROP();
  }
  DISPATCH();
}
op_or: {
  int offset = READ_SHORT();
  if (isFalsy(PEEK())) {
    DROP();
  } else {
    ip += offset;
  }
  DISPATCH();
}
op_close_upvalue:
  closeUpvalues(fiber, fiber->stackTop - 1);
  DROP();
  DISPATCH();

op_return: {
  Value result = POP();
  closeUpvalues(fiber, stackStart);
  fiber->frames.pop_back();
  if (fiber->frames.empty()) {
    fiber->stack[0] = result;
    fiber->stackTop = fiber->stack + 1;
    if (fiber->caller == nullptr) {
      vm->fiber = nullptr;
      return WREN_RESULT_SUCCESS;
    }
    ObjFiber* resumed = fiber->caller;
    fiber->caller = nullptr;
    fiber = resumed;
    vm->fiber = resumed;
    // A caller resumed by a transfer may have finished meanwhile; then nothing is left to run.
    if (fiber->frames.empty()) {
      vm->fiber = nullptr;
      return WREN_RESULT_SUCCESS;
    }
    fiber->stackTop[-1] = result;
  } else {
    stackStart[0] = result;
    fiber->stackTop = stackStart + 1;
  }
  LOAD_FRAME();
  DISPATCH();
}

op_closure: {
  auto* prototype = asObj<ObjFn>(fn->constants[static_cast<size_t>(READ_SHORT())]);
  STORE_FRAME();  // the allocations below may fail
  ObjClosure* closure = newClosure(vm, prototype);
  closure->superclass = frame->closure->superclass;
  closure->fieldBase = frame->closure->fieldBase;
  PUSH(objVal(closure));
  for (int i = 0; i < prototype->numUpvalues; ++i) {
    uint8_t isLocal = READ_BYTE();
    uint8_t index = READ_BYTE();
    if (isLocal != 0) {
      closure->upvalues[i] = captureUpvalue(vm, fiber, stackStart + index);
    } else {
      closure->upvalues[i] = frame->closure->upvalues[index];
    }
  }
  DISPATCH();
}

op_construct:
  STORE_FRAME();  // the allocation may fail
  stackStart[0] = objVal(newInstance(vm, asObj<ObjClass>(stackStart[0])));
  DISPATCH();
op_foreign_construct:
  STORE_FRAME();
  if (!createForeign(vm, fiber, stackStart)) goto handle_error;
  LOAD_FRAME();
  DISPATCH();

op_class: {
  int numFields = READ_BYTE();
  STORE_FRAME();
  if (!createClass(vm, fiber, numFields, fn->module)) goto handle_error;
  DISPATCH();
}
op_foreign_class:
  STORE_FRAME();
  if (!createClass(vm, fiber, -1, fn->module)) goto handle_error;
  DISPATCH();
op_end_class: {
  Value attributes = PEEK();
  asObj<ObjClass>(PEEK2())->attributes = attributes;
  fiber->stackTop -= 2;
  DISPATCH();
}
op_method_instance:
op_method_static: {
  bool isStatic = ip[-1] == OP_METHOD_STATIC;
  symbol = READ_SHORT();
  STORE_FRAME();
  bool ok = bindMethodOp(vm, isStatic, symbol, fn->module, asObj<ObjClass>(PEEK2()), PEEK());
  fiber->stackTop -= 2;
  if (!ok) goto handle_error;
  DISPATCH();
}
op_end_module:
  vm->lastModule = fn->module;
  DISPATCH();
op_import_module: {
  Value name = fn->constants[static_cast<size_t>(READ_SHORT())];
  STORE_FRAME();
  Value imported = importModule(vm, name);
  PUSH(imported);
  if (hasError(fiber)) goto handle_error;
  if (isClosure(imported)) {
    if (!callFunction(vm, fiber, asObj<ObjClosure>(imported), 1)) goto handle_error;
    LOAD_FRAME();
  }
  DISPATCH();
}
op_import_variable: {
  Value name = fn->constants[static_cast<size_t>(READ_SHORT())];
  ObjModule* module = vm->lastModule;
  int index = module == nullptr ? -1 : findVariable(module, std::string_view(asString(name)->chars, asString(name)->length));
  if (index == -1) {
    STORE_FRAME();
    std::string moduleName = module != nullptr && module->name != nullptr ? module->name->chars : "";
    runtimeErrorMessage(vm, std::string("Could not find a variable named '") + asString(name)->chars +
                                "' in module '" + moduleName + "'.");
    goto handle_error;
  }
  PUSH(module->variables[static_cast<size_t>(index)]);
  DISPATCH();
}
op_end:
  STORE_FRAME();
  runtimeErrorMessage(vm, "Reached the end of a function without returning.");
  goto handle_error;

handle_error:
  if (!propagateError(vm)) return WREN_RESULT_RUNTIME_ERROR;
  fiber = vm->fiber;
  if (fiber->frames.empty()) {
    vm->fiber = nullptr;
    return WREN_RESULT_SUCCESS;
  }
  LOAD_FRAME();
  DISPATCH();

#undef LOAD_FRAME
#undef STORE_FRAME
#undef PUSH
#undef POP
#undef DROP
#undef PEEK
#undef PEEK2
#undef READ_BYTE
#undef READ_SHORT
#undef DISPATCH
#undef RUNTIME_ERROR
}

}  // namespace

WrenInterpretResult interpretInModule(WrenVM* vm, const char* moduleName, const char* source) {
  const size_t roots = vm->tempRoots.size();
  ObjFiber* fiber = nullptr;
  try {
    ObjString* name = newString(vm, moduleName, std::strlen(moduleName));
    pushRoot(vm, &name->obj);
    ObjModule* module = getOrCreateModule(vm, name);
    popRoot(vm);
    ObjClosure* closure = compileSource(vm, module, source, false, true);
    if (closure == nullptr) return WREN_RESULT_COMPILE_ERROR;
    pushRoot(vm, &closure->obj);
    fiber = newFiber(vm, closure);
    popRoot(vm);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (fiber == nullptr) {
    abandonAllocation(vm, roots);
    reportOutOfMemory(vm);
    return WREN_RESULT_RUNTIME_ERROR;
  }
  fiber->state = FiberState::Root;
  vm->apiStack = nullptr;
  WrenInterpretResult result = runInterpreter(vm, fiber);
  vm->fiber = nullptr;
  vm->apiStack = nullptr;
  return result;
}

}  // namespace wren
