// The bytecode interpreter: call frames, upvalues, classes, imports and error propagation.
#include <cmath>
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
  created->fiber = fiber;
  created->nextOpen = up;
  if (prev == nullptr) {
    fiber->openUpvalues = created;
  } else {
    prev->nextOpen = created;
  }
  return created;
}

// An upvalue stays open, pointing into its fiber's stack, while the local it captured is live,
// so the closure and the function share one variable. It closes (the value moves into the
// upvalue itself) when that slot leaves the stack: at the end of the local's block
// (CLOSE_UPVALUE) and when its frame returns. The open list is sorted by slot, highest first,
// so closing everything at or above `last` stops at the first lower one.
void closeUpvalues(ObjFiber* fiber, Value* last) {
  while (fiber->openUpvalues != nullptr && fiber->openUpvalues->value >= last) {
    ObjUpvalue* up = fiber->openUpvalues;
    up->closed = *up->value;
    up->value = &up->closed;
    up->fiber = nullptr;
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
  // Comparing the direct superclass is enough: no class can be declared below one of these, so
  // none can appear further up.
  ObjClass* builtins[] = {vm->classClass, vm->fiberClass, vm->fnClass, vm->listClass,
                          vm->mapClass, vm->rangeClass, vm->stringClass, vm->boolClass,
                          vm->nullClass, vm->numClass};
  for (ObjClass* b : builtins) {
    if (superclass == b) {
      return runtimeErrorMessage(vm, "Class '" + className + "' cannot inherit from built-in class '" +
                                         nameOf(superclass->name) + "'.");
    }
  }
  // A field count of -1 marks a foreign class, both here and for the class being declared.
  if (superclass->numFields == -1) {
    return runtimeErrorMessage(vm, "Class '" + className + "' cannot inherit from foreign class '" +
                                       nameOf(superclass->name) + "'.");
  }
  if (numFields == -1 && superclass->numFields > 0) {
    return runtimeErrorMessage(vm, "Foreign class '" + className +
                                       "' may not inherit from a class with fields.");
  }
  // Field operands are single bytes, so the total is bounded: 200 own and 55 inherited fields
  // pass, 56 inherited ones do not. A foreign class reaches this with -1 + 0.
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
  // The host's answer comes first; the built-in methods are used for module "random" when the host
  // gave neither function.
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
  // Turns [name, superclass] into [class]: one slot is dropped and the class overwrites the name.
  // It is on the stack before the host's binder runs below.
  fiber->stackTop--;
  fiber->stackTop[-1] = objVal(cls);
  if (numFields == -1) bindForeignClass(vm, cls, module);
  return true;
}

WrenForeignMethodFn findForeignMethod(WrenVM* vm, const char* module, const char* className,
                                      bool isStatic, const char* signature) {
  // Asks the host first and falls back to the built-in "meta" and "random" modules. Null means
  // nobody has the method, which bindMethodOp reports as an error.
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

// Turns a method whose body only returns a field (`x { _x }`) or stores its first argument
// in one (`x=(value) { _x = value }`) into a Getter or Setter, which need no call frame.
// Nothing in such a body can fail, so no error or trace can tell the difference.
void recognizeAccessor(WrenVM* vm, int symbol, Method& method) {
  const VmVector<uint8_t>& code = method.closure->fn->code;
  int fieldBase = method.closure->fieldBase;
  if (code.size() >= 3 && code[0] == OP_LOAD_FIELD_THIS && code[2] == OP_RETURN) {
    method.type = MethodType::Getter;
    // The base is added once here, so the call needs no closure: with 2 inherited fields, operand
    // 1 becomes field 3. The sum fits a byte because validateSuperclass caps the total at 255
    // fields.
    method.field = static_cast<uint8_t>(fieldBase + code[1]);
    return;
  }
  const std::string& signature = vm->methodNames[static_cast<size_t>(symbol)];
  bool hasArgument = signature.find('_') != std::string::npos;
  // Slot 0 holds the receiver and slot 1 the first argument; code[3] is the operand naming the
  // field.
  if (hasArgument && code.size() >= 5 && code[0] == OP_LOAD_LOCAL && code[1] == 1 &&
      code[2] == OP_STORE_FIELD_THIS && code[4] == OP_RETURN) {
    method.type = MethodType::Setter;
    method.field = static_cast<uint8_t>(fieldBase + code[3]);
  }
}

bool bindMethodOp(WrenVM* vm, bool isStatic, int symbol, ObjModule* module, ObjClass* cls,
                  Value methodValue) {
  Method method;
  // Static methods belong to the metaclass, so a call on the class object finds them by the
  // ordinary lookup.
  ObjClass* target = isStatic ? cls->obj.classObj : cls;
  // A foreign method arrives as a String with its signature, a Wren method as a closure.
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
    // A method's code numbers its own fields from 0, and the inherited ones come first in the
    // instance. If the superclass has 2 fields, the method's field 0 is stored at index 2.
    method.closure->fieldBase = target->superclass != nullptr ? target->superclass->numFields : 0;
    // Must follow the line that sets fieldBase, which recognizeAccessor adds into the field index.
    recognizeAccessor(vm, symbol, method);
  }
  bindMethod(vm, target, symbol, method);
  return true;
}

// The host's wrapper, when it has one, calls the foreign function.
void invokeForeign(WrenVM* vm, WrenForeignMethodFn foreign) {
  if (vm->config.callForeignFn != nullptr) {
    vm->config.callForeignFn(vm, foreign);
  } else {
    foreign(vm);
  }
}

void callForeign(WrenVM* vm, ObjFiber* fiber, WrenForeignMethodFn foreign, Value* args) {
  Value* savedApi = vm->apiStack;
  vm->apiStack = args;
  invokeForeign(vm, foreign);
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
  invokeForeign(vm, cls->allocate);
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

// Walks the caller chain looking for a fiber run with try; false when nothing catches it.
bool propagateError(WrenVM* vm) {
  ObjFiber* failed = vm->fiber;
  Value error = failed->error;
  for (ObjFiber* current = failed; current != nullptr;) {
    current->error = error;
    if (current->state == FiberState::Try) {
      ObjFiber* caller = current->caller;
      // The caller's top slot is where the result of its try call belongs, so the error becomes
      // that result.
      caller->stackTop[-1] = error;
      vm->fiber = caller;
      return true;
    }
    // Read before the link is cleared, since the walk still needs it.
    ObjFiber* caller = current->caller;
    current->caller = nullptr;
    current = caller;
  }
  // Reports the fiber where the error arose, because its frames show the place of the failure.
  reportRuntimeError(vm, failed);
  vm->fiber = nullptr;
  return false;
}

bool shownInTrace(const CallFrame& frame) {
  ObjFn* fn = frame.closure->fn;
  // Frames without a named module are left out, so reportRuntimeError can read module->name->chars
  // of the frames it shows.
  return fn->module != nullptr && fn->module->name != nullptr;
}

WrenInterpretResult execute(WrenVM* vm);

}  // namespace

// Just records the error; unwinding is left to the dispatch loop. The constant false lets a
// primitive return this call directly as its failure.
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
  // A first pass counts the frames to be shown, since the second must know while walking where the
  // last 32 begin.
  for (uint32_t i = 0; i < fiber->numFrames; ++i) total += shownInTrace(fiber->frames[i]) ? 1 : 0;
  size_t index = 0;
  for (size_t i = fiber->numFrames; i-- > 0;) {
    const CallFrame& frame = fiber->frames[i];
    if (!shownInTrace(frame)) continue;
    ObjFn* fn = frame.closure->fn;
    size_t position = index++;
    // With 100 shown frames, positions 0 to 31 and 68 to 99 are printed, and at position 32 a
    // single note says that 36 were omitted. Up to 64 frames are printed in full.
    if (total > 2 * kEndFrames && position >= kEndFrames && position < total - kEndFrames) {
      if (position == kEndFrames) {
        char note[48];
        std::snprintf(note, sizeof note, "(%zu frames omitted)", total - 2 * kEndFrames);
        vm->config.errorFn(vm, WREN_ERROR_STACK_TRACE, fn->module->name->chars, -1, note);
      }
      continue;
    }
    size_t offset = static_cast<size_t>(frame.ip - fn->code.data());
    // The saved ip points past the bytes already read, possibly at the next instruction. One byte
    // back lies within the instruction that was running.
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
  // Module 0 is the core module. Its variables are copied into each new module, so the core
  // classes are found there as ordinary module variables.
  ObjModule* core = vm->modules[0];
  for (size_t i = 0; i < core->variables.size(); ++i) {
    defineVariable(vm, module, core->variableNames[i], core->variables[i], nullptr);
  }
  return module;
}

Value importModule(WrenVM* vm, Value nameValue) {
  ObjString* name = asString(nameValue);
  ObjModule* importer = topFrame(vm->fiber)->closure->fn->module;
  const char* importerName = importer->name != nullptr ? importer->name->chars : "";
  // The host sees the name as C text: a zero byte would make it resolve a shorter name.
  if (std::strlen(name->chars) != name->length) {
    runtimeErrorMessage(vm, std::string("Could not resolve module '") + name->chars +
                                "' imported from '" + importerName + "': it holds a zero byte.");
    return kNull;
  }
  if (vm->config.resolveModuleFn != nullptr) {
    vm->importRefusal.clear();
    const char* resolved = vm->config.resolveModuleFn(vm, importerName, name->chars);
    if (resolved == nullptr) {
      const std::string reason =
          vm->importRefusal.empty() ? std::string() : ": " + vm->importRefusal;
      runtimeErrorMessage(vm, std::string("Could not resolve module '") + name->chars +
                                  "' imported from '" + importerName + "'" + reason + ".");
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

// Trims the temporary roots to the depth noted before the work began, because an exception skips
// the popRoot calls in between.
void abandonAllocation(WrenVM* vm, size_t roots) {
  if (vm->tempRoots.size() > roots) vm->tempRoots.resize(roots);
  vm->compiler = nullptr;  // compiling never runs code, so no compile was under way before
}

void reportOutOfMemory(WrenVM* vm) {
  if (vm->config.errorFn != nullptr) {
    // Uses the message string kept in the VM, so reporting needs no new Wren string when memory is
    // short.
    vm->config.errorFn(vm, WREN_ERROR_RUNTIME, nullptr, -1, vm->outOfMemory->chars);
  }
}

namespace {

// Keeps a run's first fiber alive until the run has ended: code that transfers away from it
// leaves nothing else that refers to it, yet the host reads it once the run returns.
class RunRoot {
 public:
  RunRoot(WrenVM* vm, ObjFiber* fiber) : vm_(vm) { pushRoot(vm, &fiber->obj); }
  ~RunRoot() { popRoot(vm_); }
  RunRoot(const RunRoot&) = delete;
  RunRoot& operator=(const RunRoot&) = delete;

 private:
  WrenVM* vm_;
};

}  // namespace

WrenInterpretResult runInterpreter(WrenVM* vm, ObjFiber* fiber) {
  RunRoot root(vm, fiber);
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
    if (vm->fiber->numFrames == 0) {
      vm->fiber = nullptr;
      return WREN_RESULT_SUCCESS;
    }
  }
}

namespace {

// Runs the checks that are on (budget, interrupt) for a call or loop iteration; false with
// the fiber's error set when one fails.
[[gnu::noinline]] bool passChecks(WrenVM* vm) {
  uint8_t checks = vm->callChecks.load(std::memory_order_relaxed);
  // The budget falls by one per call or loop jump, not per instruction. A budget of 3 lets three
  // checks pass and fails the fourth, when the count reaches -1.
  if ((checks & kCheckBudget) != 0 && --vm->instructionBudget < 0) {
    return runtimeErrorMessage(vm, "Instruction budget exhausted.");
  }
  if ((checks & kCheckInterrupt) != 0) return runtimeErrorMessage(vm, "Interrupted by the host.");
  return true;
}

// Built-in equality of a String with any value (String's == cannot be redefined).
inline bool stringEquals(Value a, Value b) {
  if (a == b) return true;
  if (!isString(b)) return false;
  return stringsEqual(asString(a), asString(b));
}

// Whether cls answers the call whose symbol operand ip points at with primitive (an object
// whose class keeps Object's == or != needs no call to compare).
inline bool inheritsPrimitive(ObjClass* cls, const uint8_t* ip, PrimitiveFn primitive) {
  // Peeks at the two operand bytes without moving ip, so call_1 can still read them when the
  // answer is false.
  auto symbol = static_cast<size_t>((ip[0] << 8) | ip[1]);
  // The method table can be shorter than the symbol number; a symbol past its end has no method in
  // this class.
  if (cls == nullptr || symbol >= cls->methods.size()) return false;
  const Method& method = cls->methods[symbol];
  return method.type == MethodType::Primitive && method.primitive == primitive;
}

// The dispatch loop: runs vm->fiber from its current frame. The running frame, its
// instruction pointer and the stack top live in locals: SYNC() writes them back before
// anything that may collect garbage, raise an error or switch fibers, and LOAD_FRAME() reads
// them again after anything that may move the stack or change the running fiber.
WrenInterpretResult execute(WrenVM* vm) {
  ObjFiber* fiber = vm->fiber;
  CallFrame* frame;
  Value* stackStart;
  Value* sp;
  const uint8_t* ip;
  ObjFn* fn;

#define LOAD_FRAME()                \
  do {                              \
    frame = topFrame(fiber);        \
    stackStart = frame->stackStart; \
    ip = frame->ip;                 \
    fn = frame->closure->fn;        \
    sp = fiber->stackTop;           \
  } while (0)
#define SYNC()              \
  do {                      \
    frame->ip = ip;         \
    fiber->stackTop = sp;   \
  } while (0)
#define PUSH(v) (*sp++ = (v))
#define POP() (*--sp)
#define DROP() (sp--)
#define PEEK() (sp[-1])
#define PEEK2() (sp[-2])
#define READ_BYTE() (*ip++)
// Operands are stored high byte first: the bytes 1 and 2 make 258. ip moves on first, hence the
// negative indexes.
#define READ_SHORT() (ip += 2, static_cast<int>((ip[-2] << 8) | ip[-1]))
// Each handler jumps straight to the next one through a table of label addresses, a GNU extension,
// so there is no central loop to return to.
#define DISPATCH() goto* dispatchTable[*ip++]
// Replaces the operands of an inline operator call with its result and skips its symbol.
#define INLINE_RESULT(result, operands) \
  do {                                  \
    sp[-(operands)] = (result);         \
    sp -= (operands) - 1;               \
    ip += 2;                            \
    DISPATCH();                         \
  } while (0)
// Computes directly when both operands are numbers. Otherwise the stack and ip are untouched, and
// call_1 makes an ordinary method call with the symbol that follows the opcode.
#define NUM_BINARY(label, expr)                   \
  label: {                                        \
    Value left = sp[-2];                          \
    Value right = sp[-1];                         \
    if (isNum(left) && isNum(right)) {            \
      double a = asNum(left);                     \
      double b = asNum(right);                    \
      INLINE_RESULT(expr, 2);                     \
    }                                             \
    goto call_1;                                  \
  }

  // Entry n handles opcode n, so the order must follow the opcode numbering.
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
      &&op_import_module, &&op_import_variable,
      &&op_add, &&op_sub, &&op_mul, &&op_div, &&op_lt, &&op_gt, &&op_lte, &&op_gte, &&op_eq,
      &&op_neq, &&op_iterate, &&op_iterator_value, &&op_not, &&op_negate,
      &&op_end};
  // Compares just the sizes; two entries in the wrong order would still compile.
  static_assert(sizeof(dispatchTable) / sizeof(dispatchTable[0]) == OP_END + 1,
                "every opcode needs a handler");

  // Shared by the call labels below. They are declared without initializers up here because a goto
  // may not jump past an initialization into its scope.
  int numArgs;
  int symbol;
  Value* args;
  ObjClass* cls;
  ObjClosure* closure;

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
  // The value stays on the stack, since an assignment is itself an expression; a separate pop
  // removes it when it is not wanted.
  stackStart[READ_BYTE()] = PEEK();
  DISPATCH();
op_load_upvalue:
  // Reading through the pointer works both while the variable is on the stack and after
  // closeUpvalues has moved it.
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
  // The operand counts from the first field of the class that defines the method, and fieldBase
  // skips the inherited ones.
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
  // The instance lies above the value, so popping it leaves the value on top, both to be stored
  // and as the result.
  auto* instance = asObj<ObjInstance>(POP());
  instance->fields[frame->closure->fieldBase + READ_BYTE()] = PEEK();
  DISPATCH();
}
op_pop:
  DROP();
  DISPATCH();

NUM_BINARY(op_add, numVal(a + b))
NUM_BINARY(op_sub, numVal(a - b))
NUM_BINARY(op_mul, numVal(a * b))
NUM_BINARY(op_div, numVal(a / b))
NUM_BINARY(op_lt, boolVal(a < b))
NUM_BINARY(op_gt, boolVal(a > b))
NUM_BINARY(op_lte, boolVal(a <= b))
NUM_BINARY(op_gte, boolVal(a >= b))

op_eq: {
  // Num's ==, and Object's for Bool, Null and String, which no class can redefine.
  Value left = sp[-2];
  Value right = sp[-1];
  // Numbers compare as doubles, so 0 equals -0 and NaN differs from itself. A number never equals
  // a value of another type.
  if (isNum(left)) INLINE_RESULT(isNum(right) ? boolVal(asNum(left) == asNum(right)) : kFalse, 2);
  if (!isObj(left)) INLINE_RESULT(boolVal(left == right), 2);
  if (asObjPtr(left)->type == ObjType::String) INLINE_RESULT(boolVal(stringEquals(left, right)), 2);
  // A class that defines its own == fails this test and gets a real call.
  if (inheritsPrimitive(asObjPtr(left)->classObj, ip, objectEquals)) {
    INLINE_RESULT(boolVal(valuesEqual(left, right)), 2);
  }
  goto call_1;
}
op_neq: {
  Value left = sp[-2];
  Value right = sp[-1];
  if (isNum(left)) INLINE_RESULT(isNum(right) ? boolVal(asNum(left) != asNum(right)) : kTrue, 2);
  if (!isObj(left)) INLINE_RESULT(boolVal(left != right), 2);
  if (asObjPtr(left)->type == ObjType::String) INLINE_RESULT(boolVal(!stringEquals(left, right)), 2);
  if (inheritsPrimitive(asObjPtr(left)->classObj, ip, objectNotEquals)) {
    INLINE_RESULT(boolVal(!valuesEqual(left, right)), 2);
  }
  goto call_1;
}
op_not: {
  Value operand = sp[-1];
  if (operand == kTrue) INLINE_RESULT(kFalse, 1);
  if (operand == kFalse || operand == kNull) INLINE_RESULT(kTrue, 1);
  // Other operands go through a call, because their class may define ! itself.
  goto call_0;
}
op_negate:
  if (isNum(sp[-1])) INLINE_RESULT(numVal(-asNum(sp[-1])), 1);
  goto call_0;

op_iterate: {
  // List.iterate(_) and Range.iterate(_) for the iterators they hand out; anything else
  // (errors included) goes to the primitive.
  Value sequence = sp[-2];
  Value iterator = sp[-1];
  if (!isObj(sequence)) goto call_1;
  if (asObjPtr(sequence)->type == ObjType::List) {
    auto count = static_cast<uint32_t>(asObj<ObjList>(sequence)->elements.size());
    if (iterator == kNull) INLINE_RESULT(count == 0 ? kFalse : numVal(0), 2);
    if (!isNum(iterator)) goto call_1;
    // A whole number inside the list (the primitive handles the rest, errors included).
    double i = asNum(iterator);
    // The range test comes first because casting a double that does not fit uint32_t is undefined.
    // Written as a negation, it also turns NaN away.
    if (!(i >= 0 && i < count) || static_cast<double>(static_cast<uint32_t>(i)) != i) goto call_1;
    // With 3 elements, iterator 1 gives 2 and iterator 2 gives false.
    INLINE_RESULT(i >= static_cast<double>(count) - 1 ? kFalse : numVal(i + 1), 2);
  }
  if (asObjPtr(sequence)->type == ObjType::Range) {
    auto* range = asObj<ObjRange>(sequence);
    if (iterator != kNull && !isNum(iterator)) goto call_1;
    if (range->from == range->to && !range->isInclusive) INLINE_RESULT(kFalse, 2);
    if (iterator == kNull) INLINE_RESULT(numVal(range->from), 2);
    double i = asNum(iterator);
    // The bounds decide the direction. 1...4 gives 1, 2, 3 and stops when i equals the excluded 4;
    // 3..1 gives 3, 2, 1 and stops at 0. For 1..1 the second branch steps to 0 and ends after one
    // value.
    if (range->from < range->to) {
      i += 1;
      if (i > range->to) INLINE_RESULT(kFalse, 2);
    } else {
      i -= 1;
      if (i < range->to) INLINE_RESULT(kFalse, 2);
    }
    if (!range->isInclusive && i == range->to) INLINE_RESULT(kFalse, 2);
    INLINE_RESULT(numVal(i), 2);
  }
  goto call_1;
}
op_iterator_value: {
  Value sequence = sp[-2];
  Value iterator = sp[-1];
  if (!isObj(sequence)) goto call_1;
  if (asObjPtr(sequence)->type == ObjType::List && isNum(iterator)) {
    auto* list = asObj<ObjList>(sequence);
    auto count = static_cast<uint32_t>(list->elements.size());
    double i = asNum(iterator);
    // Anything that is not a whole index inside the list goes to the primitive.
    if (i >= 0 && i < count && static_cast<double>(static_cast<uint32_t>(i)) == i) {
      INLINE_RESULT(list->elements[static_cast<uint32_t>(i)], 2);
    }
    goto call_1;
  }
  // A range's iterators are its numbers, so the iterator is already the value.
  if (asObjPtr(sequence)->type == ObjType::Range) INLINE_RESULT(iterator, 2);
  goto call_1;
}

// numArgs counts the receiver, so an operator without arguments has 1.
call_0:
  numArgs = 1;
  goto call_symbol;
call_1:
  numArgs = 2;
call_symbol:
  symbol = READ_SHORT();
  args = sp - numArgs;
  cls = classOf(vm, args[0]);
  goto complete_call;

op_call:
  // ip[-1] is the opcode just dispatched. OP_CALL_0 plus 2 gives 3 values: the receiver and two
  // arguments.
  numArgs = ip[-1] - OP_CALL_0 + 1;
  symbol = READ_SHORT();
  args = sp - numArgs;
  cls = classOf(vm, args[0]);
  goto complete_call;

op_super:
  numArgs = ip[-1] - OP_SUPER_0 + 1;
  symbol = READ_SHORT();
  args = sp - numArgs;
  // Lookup starts above the class that defines the running method, not above the receiver's class,
  // so a super call in an inherited method does not find itself again.
  cls = frame->closure->superclass;
  if (cls == nullptr) cls = vm->objectClass;

complete_call : {
  // With the checks off a call pays for one relaxed load. SYNC comes before passChecks because a
  // failed check raises an error, whose trace needs the current ip.
  if (vm->callChecks.load(std::memory_order_relaxed) != 0) {
    SYNC();
    if (!passChecks(vm)) goto handle_error;
  }
  if (static_cast<size_t>(symbol) >= cls->methods.size()) goto method_not_found;
  const Method& method = cls->methods[static_cast<size_t>(symbol)];
  switch (method.type) {
    case MethodType::Block:
      closure = method.closure;
      goto call_closure;
    case MethodType::Getter:
      // No frame is pushed: the field replaces the receiver, and sp then drops whatever lay above
      // it.
      args[0] = asObj<ObjInstance>(args[0])->fields[method.field];
      sp = args + 1;
      DISPATCH();
    case MethodType::Setter:
      asObj<ObjInstance>(args[0])->fields[method.field] = args[1];
      // The value of an assignment is the assigned value, so it takes the receiver's place.
      args[0] = args[1];
      sp = args + 1;
      DISPATCH();
    case MethodType::Primitive:
      SYNC();
      // True promises that the result is in args[0] and that args still points into the stack. A
      // primitive that switches fibers returns false, and after_switch loads the state again.
      if (method.primitive(vm, args)) {
        sp = args + 1;
        DISPATCH();
      }
      goto after_switch;
    case MethodType::PrimitiveOrBlock:
      SYNC();
      if (method.primitive(vm, args)) {
        sp = args + 1;
        DISPATCH();
      }
      // False has two meanings here. With an error set the call failed; without one the primitive
      // declined, and the closure runs on the unchanged arguments.
      if (hasError(fiber)) goto handle_error;
      closure = method.closure;
      goto call_closure;
    case MethodType::FunctionCall: {
      closure = asObj<ObjClosure>(args[0]);
      int arity = closure->fn->arity;
      if (numArgs - 1 < arity) {
        SYNC();
        runtimeErrorMessage(vm, "Function expects more arguments.");
        goto handle_error;
      }
      // Surplus arguments are dropped. Three arguments for an arity of 1 make numArgs 4, so sp
      // falls by 2 and numArgs becomes 2, the function itself included.
      sp -= numArgs - 1 - arity;
      numArgs = arity + 1;
      goto call_closure;
    }
    case MethodType::Foreign:
      SYNC();
      callForeign(vm, fiber, method.foreign, args);
      // The foreign function may have moved the stack, so the cached pointers are read again
      // before anything uses them.
      LOAD_FRAME();
      if (hasError(fiber)) goto handle_error;
      DISPATCH();
    case MethodType::None:
      break;
  }
}
method_not_found:
  SYNC();
  methodNotFound(vm, cls, symbol);
  goto handle_error;

call_closure : {
  // Pushes a frame for closure over the numArgs values on top of the stack. Only a growing
  // stack can pass its limit, so the check costs nothing on the common path.
  ObjFn* callee = closure->fn;
  args = sp - numArgs;
  // Counts the slots below the arguments, the most the callee uses, and one spare: arguments
  // starting at slot 10 and a maxSlots of 6 need 17.
  size_t needed =
      static_cast<size_t>(args - fiber->stack) + static_cast<size_t>(callee->maxSlots) + 1;
  if (needed > fiber->stackCapacity) {
    SYNC();
    if (!growStack(vm, fiber, needed)) goto handle_error;
    stackStart = frame->stackStart;  // the stack may have moved
    sp = fiber->stackTop;
    args = sp - numArgs;
  }
  // Saves where the caller resumes. This must happen before growFrames, which may move the array
  // that frame points into; frame is then taken from the array anew.
  frame->ip = ip;
  if (fiber->numFrames == fiber->frameCapacity) {
    fiber->stackTop = sp;
    growFrames(vm, fiber);
  }
  frame = &fiber->frames[fiber->numFrames++];
  frame->closure = closure;
  frame->stackStart = args;
  ip = callee->code.data();
  frame->ip = ip;
  stackStart = args;
  fn = callee;
  DISPATCH();
}

after_switch:
  // A primitive failed or handed control to another fiber (or to the host).
  if (vm->fiber == nullptr) return WREN_RESULT_SUCCESS;
  fiber = vm->fiber;
  if (hasError(fiber)) goto handle_error;
  if (fiber->numFrames == 0) {
    vm->fiber = nullptr;
    return WREN_RESULT_SUCCESS;
  }
  LOAD_FRAME();
  DISPATCH();

op_jump: {
  int offset = READ_SHORT();
  // Jumps count from the byte after the operand, here as in the other jump handlers.
  ip += offset;
  DISPATCH();
}
op_loop: {
  int offset = READ_SHORT();
  ip -= offset;
  // Checking at the backward jump lets the budget and the interrupt stop a loop that makes no
  // calls.
  if (vm->callChecks.load(std::memory_order_relaxed) != 0) {
    SYNC();
    if (!passChecks(vm)) goto handle_error;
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
  // A falsy left side stays on the stack as the value of the whole expression; otherwise it is
  // dropped and the right side supplies the value.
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
  // The local on top of the stack is going out of scope, so closures that captured it get their
  // own copy before the slot is dropped.
  closeUpvalues(fiber, sp - 1);
  DROP();
  DISPATCH();

op_return: {
  Value result = sp[-1];
  // Closes the upvalues from the frame's first slot up, arguments included, before the caller
  // reuses those slots.
  if (fiber->openUpvalues != nullptr) closeUpvalues(fiber, stackStart);
  if (--fiber->numFrames != 0) {
    // The callee's slot 0 was the receiver's place in the caller's stack, so the result lands
    // where the call expression expects it.
    stackStart[0] = result;
    sp = stackStart + 1;
    frame--;
    stackStart = frame->stackStart;
    ip = frame->ip;
    fn = frame->closure->fn;
    DISPATCH();
  }
  // The last frame has returned, so the fiber is done; its result goes to the caller below.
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
  if (fiber->numFrames == 0) {
    vm->fiber = nullptr;
    return WREN_RESULT_SUCCESS;
  }
  // The caller's top slot was kept for the outcome of the call that started this fiber.
  fiber->stackTop[-1] = result;
  LOAD_FRAME();
  DISPATCH();
}

op_closure: {
  auto* prototype = asObj<ObjFn>(fn->constants[static_cast<size_t>(READ_SHORT())]);
  SYNC();  // the allocations below may fail or collect
  ObjClosure* made = newClosure(vm, prototype);
  // Functions created inside a method take over its superclass and field base, so super calls and
  // field access mean the same in them.
  made->superclass = frame->closure->superclass;
  made->fieldBase = frame->closure->fieldBase;
  PUSH(objVal(made));
  fiber->stackTop = sp;  // keeps it reachable while its upvalues are made
  for (int i = 0; i < prototype->numUpvalues; ++i) {
    // Each upvalue has two operand bytes. A non-zero first byte captures slot index of the running
    // frame; zero shares upvalue index of the running closure, which is how deeper functions reach
    // outer variables.
    uint8_t isLocal = READ_BYTE();
    uint8_t index = READ_BYTE();
    if (isLocal != 0) {
      made->upvalues[i] = captureUpvalue(vm, fiber, stackStart + index);
    } else {
      made->upvalues[i] = frame->closure->upvalues[index];
    }
  }
  DISPATCH();
}

op_construct:
  SYNC();  // the allocation may fail
  // A constructor starts with the class in slot 0. The new instance takes its place, so the rest
  // of the body finds it there as this.
  stackStart[0] = objVal(newInstance(vm, asObj<ObjClass>(stackStart[0])));
  DISPATCH();
op_foreign_construct:
  SYNC();
  if (!createForeign(vm, fiber, stackStart)) goto handle_error;
  // createForeign may have moved the stack while the allocator ran.
  LOAD_FRAME();
  DISPATCH();

op_class: {
  int numFields = READ_BYTE();
  SYNC();
  bool ok = createClass(vm, fiber, numFields, fn->module);
  // createClass replaced two operands with one class directly on the fiber's stack, so the local
  // copy of the top is out of date.
  sp = fiber->stackTop;
  if (!ok) goto handle_error;
  DISPATCH();
}
op_foreign_class: {
  SYNC();
  bool ok = createClass(vm, fiber, -1, fn->module);
  sp = fiber->stackTop;
  if (!ok) goto handle_error;
  DISPATCH();
}
op_end_class: {
  Value attributes = PEEK();
  // The stack holds [class, attributes], and both are dropped afterwards.
  asObj<ObjClass>(PEEK2())->attributes = attributes;
  sp -= 2;
  DISPATCH();
}
op_method_instance:
op_method_static: {
  // Must be read before READ_SHORT moves ip away from the opcode.
  bool isStatic = ip[-1] == OP_METHOD_STATIC;
  symbol = READ_SHORT();
  SYNC();
  // The method lies on top with its class below, and both stay on the stack while binding may
  // still allocate.
  bool ok = bindMethodOp(vm, isStatic, symbol, fn->module, asObj<ObjClass>(PEEK2()), PEEK());
  sp -= 2;
  if (!ok) {
    fiber->stackTop = sp;
    goto handle_error;
  }
  DISPATCH();
}
op_end_module:
  // Set when the module's body ends, so the imports of variables that follow in the importer look
  // in this module, even if its body imported others.
  vm->lastModule = fn->module;
  DISPATCH();
op_import_module: {
  Value name = fn->constants[static_cast<size_t>(READ_SHORT())];
  SYNC();
  Value imported = importModule(vm, name);
  // Pushed before the error test, so the import leaves one value on the stack in each case. A
  // closure becomes slot 0 of the module body's frame and is replaced by what the body returns.
  PUSH(imported);
  if (hasError(fiber)) {
    fiber->stackTop = sp;
    goto handle_error;
  }
  if (isClosure(imported)) {
    closure = asObj<ObjClosure>(imported);
    // The closure itself is the one value passed.
    numArgs = 1;
    goto call_closure;
  }
  DISPATCH();
}
op_import_variable: {
  Value name = fn->constants[static_cast<size_t>(READ_SHORT())];
  ObjModule* module = vm->lastModule;
  int index = module == nullptr ? -1 : findVariable(module, std::string_view(asString(name)->chars, asString(name)->length));
  if (index == -1) {
    SYNC();
    std::string moduleName = module != nullptr && module->name != nullptr ? module->name->chars : "";
    runtimeErrorMessage(vm, std::string("Could not find a variable named '") + asString(name)->chars +
                                "' in module '" + moduleName + "'.");
    goto handle_error;
  }
  PUSH(module->variables[static_cast<size_t>(index)]);
  DISPATCH();
}
op_end:
  SYNC();
  runtimeErrorMessage(vm, "Reached the end of a function without returning.");
  goto handle_error;

handle_error:
  if (!propagateError(vm)) return WREN_RESULT_RUNTIME_ERROR;
  // The error was caught: vm->fiber is now the fiber that called try, with the error in its top
  // slot as the call's result.
  fiber = vm->fiber;
  if (fiber->numFrames == 0) {
    vm->fiber = nullptr;
    return WREN_RESULT_SUCCESS;
  }
  LOAD_FRAME();
  DISPATCH();

#undef LOAD_FRAME
#undef SYNC
#undef PUSH
#undef POP
#undef DROP
#undef PEEK
#undef PEEK2
#undef READ_BYTE
#undef READ_SHORT
#undef DISPATCH
#undef INLINE_RESULT
#undef NUM_BINARY
}

}  // namespace

void noteRunEnd(WrenVM* vm, ObjFiber* fiber, WrenInterpretResult result) {
  // A failed run has unwound; only a run that handed control back keeps frames to resume.
  vm->lastRunPending = result == WREN_RESULT_SUCCESS && fiber->numFrames != 0;
  vm->pendingModule = nullptr;
  if (vm->lastRunPending) {
    vm->pendingModule = vm->suspendedModule != nullptr ? vm->suspendedModule
                                                       : topFrame(fiber)->closure->fn->module;
  }
  vm->suspendedModule = nullptr;
}

WrenInterpretResult interpretInModule(WrenVM* vm, const char* moduleName, const char* source) {
  vm->lastRunPending = false;
  vm->pendingModule = nullptr;
  vm->suspendedModule = nullptr;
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
  noteRunEnd(vm, fiber, result);
  vm->fiber = nullptr;
  vm->apiStack = nullptr;
  return result;
}

}  // namespace wren
