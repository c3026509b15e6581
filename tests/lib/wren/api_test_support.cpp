// The recording VM fixture shared by the embedding tests.
#include "api_test_support.h"

namespace wrentest {
namespace {

// Relies on the VmTest constructor having stored the recorder as user data.
Recorder* recorderOf(WrenVM* vm) { return static_cast<Recorder*>(wrenGetUserData(vm)); }

void writeText(WrenVM* vm, const char* text) { recorderOf(vm)->output += text; }

void recordError(WrenVM* vm, WrenErrorType type, const char* module, int line, const char* message) {
  recorderOf(vm)->errors.push_back(describeError(type, module, line, message));
}

}  // namespace

// Any type other than compile or runtime is labelled trace. A null module is spelled out, since a
// std::string cannot be built from a null pointer; an example is "runtime (null) -1: Out of
// memory."
std::string describeError(WrenErrorType type, const char* module, int line, const char* message) {
  const char* kind = type == WREN_ERROR_COMPILE ? "compile" : type == WREN_ERROR_RUNTIME ? "runtime" : "trace";
  return std::string(kind) + " " + (module == nullptr ? "(null)" : module) + " " +
         std::to_string(line) + ": " + message;
}

VmTest::VmTest() {
  // Fills in every default, so it has to precede the assignments below.
  wrenInitConfiguration(&config);
  config.writeFn = writeText;
  config.errorFn = recordError;
  config.userData = &recorder;
}

VmTest::~VmTest() {
  if (vm != nullptr) wrenFreeVM(vm);
}

void VmTest::start() { vm = wrenNewVM(&config); }

WrenInterpretResult VmTest::run(const char* source, const char* module) {
  // Later runs reuse the same VM, so modules and variables persist between them.
  if (vm == nullptr) start();
  return wrenInterpret(vm, module, source);
}

}  // namespace wrentest
