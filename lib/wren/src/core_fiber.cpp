// Primitives of Fiber and Fn, including the fiber switching rules.
#include "core_util.h"

namespace wren {
namespace {

ObjFiber* fiberOf(Value v) { return asObj<ObjFiber>(v); }

// A fresh fiber has one frame whose instruction pointer is still at the start of its function's
// code. runFiber uses this to decide whether a value is passed as a parameter or as the result of
// a suspended call.
bool fiberNotStarted(ObjFiber* fiber) {
  return fiber->numFrames == 1 &&
         fiber->frames[0].ip == fiber->frames[0].closure->fn->code.data();
}

// "Cannot <verb> <what>." as the error; out of line to keep the switch itself small.
[[gnu::cold, gnu::noinline]] bool cannotSwitch(WrenVM* vm, const char* verb, const char* what) {
  return runtimeErrorMessage(vm, std::string("Cannot ") + verb + " " + what + ".");
}

// Switches to fiber, passing value; verb names the operation in error messages.
inline bool runFiber(WrenVM* vm, ObjFiber* fiber, Value* args, bool isCall, bool hasValue,
                     const char* verb) {
  if (hasError(fiber)) return cannotSwitch(vm, verb, "an aborted fiber");
  if (isCall) {
    // A fiber with a caller already has someone waiting for it; a second call would overwrite that
    // link.
    if (fiber->caller != nullptr) RETURN_ERROR("Fiber has already been called.");
    if (fiber->state == FiberState::Root) RETURN_ERROR("Cannot call root fiber.");
    // Any other running fiber counts as called: it would otherwise become its own caller.
    if (fiber == vm->fiber) RETURN_ERROR("Fiber has already been called.");
    // This link is where yieldWith goes back to. A transfer skips this block and so leaves the
    // target's caller as it is.
    fiber->caller = vm->fiber;
  }
  if (fiber->numFrames == 0) return cannotSwitch(vm, verb, "a finished fiber");
  Value value = hasValue ? args[1] : kNull;
  // Drops the arguments but keeps the slot at args[0]. When this fiber is resumed, the value
  // passed to it is written there as the result of the call.
  vm->fiber->stackTop = args + 1;
  if (fiberNotStarted(fiber)) {
    // A function without parameters has nowhere to receive the value, so it is dropped on the
    // first run.
    if (fiber->frames[0].closure->fn->arity == 1) {
      ensureStack(vm, fiber, static_cast<size_t>(fiber->stackTop - fiber->stack) + 1);
      *fiber->stackTop++ = value;
    }
  } else {
    // The target stopped with one slot left on top for a result, and the value fills it.
    fiber->stackTop[-1] = value;
  }
  vm->fiber = fiber;
  // A completed switch returns false too, just like a refused one. The caller has to look at
  // vm->fiber to see what runs next.
  return false;
}

bool fiber_new(WrenVM* vm, Value* args) {
  if (!validateFn(vm, args[1], "Argument")) return false;
  auto* closure = asObj<ObjClosure>(args[1]);
  // The first call or transfer can hand over at most one value, so a second parameter could not be
  // filled.
  if (closure->fn->arity > 1) RETURN_ERROR("Function cannot take more than one parameter.");
  RETURN_VAL(objVal(newFiber(vm, closure)));
}

bool fiber_abort(WrenVM* vm, Value* args) {
  // Null stands for no error here, so the fiber simply carries on.
  if (isNull(args[1])) return true;
  vm->fiber->error = args[1];
  return false;
}

bool fiber_current(WrenVM* vm, Value* args) { RETURN_VAL(objVal(vm->fiber)); }

bool fiber_suspend(WrenVM* vm, Value* args) {
  if (vm->fiber->numFrames != 0) vm->suspendedModule = topFrame(vm->fiber)->closure->fn->module;
  vm->fiber->stackTop = args + 1;
  vm->fiber = nullptr;
  return false;
}

// Hands control back to the caller. Clearing the caller link lets the fiber be called again, and
// resetting the state ends the effect of an earlier try. Without a caller, vm->fiber becomes null,
// as it does in fiber_suspend.
bool yieldWith(WrenVM* vm, Value* args, Value value) {
  ObjFiber* current = vm->fiber;
  ObjFiber* caller = current->caller;
  current->caller = nullptr;
  current->state = FiberState::Other;
  current->stackTop = args + 1;
  vm->fiber = caller;
  // Fills the slot the caller kept when it switched away, so the value becomes the result of its
  // call.
  if (caller != nullptr) caller->stackTop[-1] = value;
  return false;
}

bool fiber_yield(WrenVM* vm, Value* args) { return yieldWith(vm, args, kNull); }
bool fiber_yield1(WrenVM* vm, Value* args) { return yieldWith(vm, args, args[1]); }

bool fiber_call(WrenVM* vm, Value* args) { return runFiber(vm, fiberOf(args[0]), args, true, false, "call"); }
bool fiber_call1(WrenVM* vm, Value* args) { return runFiber(vm, fiberOf(args[0]), args, true, true, "call"); }

bool tryFiber(WrenVM* vm, Value* args, bool hasValue) {
  ObjFiber* target = fiberOf(args[0]);
  runFiber(vm, target, args, true, hasValue, "try");
  // The result of runFiber is false either way, so the error is what tells the cases apart. After
  // a refusal the current fiber carries the error, and the target must not be marked.
  if (!hasError(vm->fiber)) target->state = FiberState::Try;
  return false;
}
bool fiber_try(WrenVM* vm, Value* args) { return tryFiber(vm, args, false); }
bool fiber_try1(WrenVM* vm, Value* args) { return tryFiber(vm, args, true); }

bool fiber_transfer(WrenVM* vm, Value* args) {
  return runFiber(vm, fiberOf(args[0]), args, false, false, "transfer to");
}
bool fiber_transfer1(WrenVM* vm, Value* args) {
  return runFiber(vm, fiberOf(args[0]), args, false, true, "transfer to");
}
bool fiber_transferError(WrenVM* vm, Value* args) {
  ObjFiber* target = fiberOf(args[0]);
  Value error = args[1];
  runFiber(vm, target, args, false, true, "transfer to");
  // Set after the switch, because runFiber refuses a target that already has an error. The
  // comparison leaves the target alone when control did not reach it.
  if (vm->fiber == target) target->error = error;
  return false;
}

bool fiber_error(WrenVM*, Value* args) { RETURN_VAL(fiberOf(args[0])->error); }
bool fiber_isDone(WrenVM*, Value* args) {
  ObjFiber* f = fiberOf(args[0]);
  // A fiber is done when its last frame has returned or when it was aborted.
  RETURN_BOOL(f->numFrames == 0 || hasError(f));
}

// Makes no new object: the checked function is itself the result.
bool fn_new(WrenVM* vm, Value* args) {
  if (!validateFn(vm, args[1], "Argument")) return false;
  RETURN_VAL(args[1]);
}
bool fn_arity(WrenVM*, Value* args) { RETURN_NUM(asObj<ObjClosure>(args[0])->fn->arity); }
bool fn_toString(WrenVM* vm, Value* args) { RETURN_VAL(stringValue(vm, "<fn>")); }

}  // namespace

void bindFiberPrimitives(WrenVM* vm) {
  ObjClass* fiber = vm->fiberClass;
  ObjClass* meta = fiber->obj.classObj;
  bindPrimitive(vm, meta, "new(_)", fiber_new);
  bindPrimitive(vm, meta, "abort(_)", fiber_abort);
  bindPrimitive(vm, meta, "current", fiber_current);
  bindPrimitive(vm, meta, "suspend()", fiber_suspend);
  bindPrimitive(vm, meta, "yield()", fiber_yield);
  bindPrimitive(vm, meta, "yield(_)", fiber_yield1);
  bindPrimitive(vm, fiber, "call()", fiber_call);
  bindPrimitive(vm, fiber, "call(_)", fiber_call1);
  bindPrimitive(vm, fiber, "error", fiber_error);
  bindPrimitive(vm, fiber, "isDone", fiber_isDone);
  bindPrimitive(vm, fiber, "transfer()", fiber_transfer);
  bindPrimitive(vm, fiber, "transfer(_)", fiber_transfer1);
  bindPrimitive(vm, fiber, "transferError(_)", fiber_transferError);
  bindPrimitive(vm, fiber, "try()", fiber_try);
  bindPrimitive(vm, fiber, "try(_)", fiber_try1);

  ObjClass* fn = vm->fnClass;
  bindPrimitive(vm, fn->obj.classObj, "new(_)", fn_new);
  bindPrimitive(vm, fn, "arity", fn_arity);
  bindPrimitive(vm, fn, "toString", fn_toString);
  std::string signature = "call()";
  // Binds call() first and then builds the next signature, from call(_) up to one with 16
  // parameters. These are marked FunctionCall instead of being given a primitive function.
  for (int arity = 0; arity <= 16; ++arity) {
    Method method;
    method.type = MethodType::FunctionCall;
    bindMethod(vm, fn, methodSymbol(vm, signature), method);
    signature = "call(";
    for (int i = 0; i <= arity; ++i) signature += i == 0 ? "_" : ",_";
    signature += ")";
  }
}

}  // namespace wren
