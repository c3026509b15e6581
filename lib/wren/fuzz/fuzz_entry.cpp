// Budgets keep arbitrary programs finite: calls and loop iterations are counted, and the few
// primitives that can build large objects in one step are capped.
#include "fuzz_entry.h"

#include <string>

#include "vm.h"

namespace wren {

int fuzzOne(const uint8_t* data, size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  WrenConfiguration config;
  wrenInitConfiguration(&config);
  config.initialHeapSize = 1024 * 1024;
  WrenVM* vm = wrenNewVM(&config);
  setInstructionBudget(vm, 20000);
  setAllocationLimit(vm, 1 << 20);
  WrenInterpretResult result = wrenInterpret(vm, "main", source.c_str());
  wrenFreeVM(vm);
  return static_cast<int>(result);
}

}  // namespace wren
