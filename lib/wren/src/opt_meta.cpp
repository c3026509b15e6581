// The optional "meta" module: compiling source at run time and listing module variables.
#include "vm.h"

namespace wren {
namespace {

// Lets Wren code compile strings at run time and list the variable names of a loaded module. The
// Wren class checks argument types and raises the errors, while two foreign methods do the work,
// reading arguments from the API slots and leaving the result in slot 0. Null there means failure:
// eval and getModuleVariables abort on it, and the compile methods return it to the caller.
const char* const kMetaSource = R"WREN(class Meta {
  static getModuleVariables(module) {
    if (!(module is String)) Fiber.abort("Module name must be a string.")
    var result = getModuleVariables_(module)
    if (result != null) return result
    Fiber.abort("Could not find a module named '%(module)'.")
  }

  static eval(source) {
    if (!(source is String)) Fiber.abort("Source code must be a string.")
    var closure = compile_(source, false, false)
    if (closure == null) Fiber.abort("Could not compile source code.")
    closure.call()
  }

  static compileExpression(source) {
    if (!(source is String)) Fiber.abort("Source code must be a string.")
    return compile_(source, true, true)
  }

  static compile(source) {
    if (!(source is String)) Fiber.abort("Source code must be a string.")
    return compile_(source, false, true)
  }

  foreign static compile_(source, isExpression, printErrors)
  foreign static getModuleVariables_(module)
}
)WREN";

// The module of the code that called into Meta: the frame below the Meta method's own.
ObjModule* callerModule(WrenVM* vm) {
  ObjFiber* fiber = vm->fiber;
  // With three frames this picks index 1, just under the Meta method at index 2. A lone frame has
  // nothing below it, so its own module is used.
  uint32_t index = fiber->numFrames >= 2 ? fiber->numFrames - 2 : fiber->numFrames - 1;
  return fiber->frames[index].closure->fn->module;
}

void metaCompile(WrenVM* vm) {
  Value* slots = vm->apiStack;
  ObjModule* module = callerModule(vm);
  ObjClosure* closure = compileSource(vm, module, asString(slots[1])->chars, slots[2] == kTrue,
                                      slots[3] == kTrue);
  vm->apiStack[0] = closure == nullptr ? kNull : objVal(closure);
}

void metaGetModuleVariables(WrenVM* vm) {
  ObjString* name = asString(vm->apiStack[1]);
  ObjModule* module = findModule(vm, std::string_view(name->chars, name->length));
  if (module == nullptr) {
    vm->apiStack[0] = kNull;
    return;
  }
  ObjList* names = newList(vm, 0);
  // The list goes into slot 0 before the loop so that it stays reachable if creating a string
  // triggers a collection.
  vm->apiStack[0] = objVal(names);
  for (const std::string& variable : module->variableNames) {
    Value text = stringValue(vm, variable);
    listAdd(vm, names, text);
  }
}

}  // namespace

const char* metaModuleSource() { return kMetaSource; }

WrenForeignMethodFn bindMetaForeignMethod(const char* className, bool isStatic,
                                          const char* signature) {
  // Both foreign methods are static, so an instance lookup never matches.
  if (std::strcmp(className, "Meta") != 0 || !isStatic) return nullptr;
  if (std::strcmp(signature, "compile_(_,_,_)") == 0) return metaCompile;
  if (std::strcmp(signature, "getModuleVariables_(_)") == 0) return metaGetModuleVariables;
  return nullptr;
}

}  // namespace wren
