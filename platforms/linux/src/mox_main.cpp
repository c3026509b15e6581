// The library's start-up: recognise the game by its process name, read its symbol table and
// install the detours. Linked last, so it runs after every static object of the library.
#include <fstream>
#include <iostream>
#include <string>

#include "elf_utils.h"
#include "hook.h"

namespace {

constexpr const char* kHostProcess = "vorlund_release";
constexpr const char* kNewStateSymbol = "_ZN3dsl12LuaInterface8newstateEbbNS0_10AllocationE";

void mox_main() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  comm >> name;
  if (name != kHostProcess) return;

  mox::elf_utils::init();
  if (!mox::elf_utils::find_sym(kNewStateSymbol)) {
    std::cerr << kNewStateSymbol << " wasn't found, won't load!" << std::endl;
    return;
  }
  mox::mox_init_hooks();
}

// The last initialiser of the library: constructed after the standard streams of this unit.
struct StartUp {
  StartUp() { mox_main(); }
} startUp;

}  // namespace
