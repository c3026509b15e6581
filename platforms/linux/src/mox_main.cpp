// The library's start-up: recognise the game by its process name, read its symbol table and
// install the detours. Linked last, so it runs after every static object of the library.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <string>

#include "dbutil/DB.h"
#include "elf_utils.h"
#include "hook.h"
#include "host_symbols.h"
#include "util/files.h"
#include "util/team.h"
#include "util/logging.h"

namespace {

constexpr const char* kHostProcess = "vorlund_release";
constexpr const char* kNewStateSymbol = mox::host_symbols::kNewState;

// The first whitespace-delimited word of /proc/self/comm: the process name, which the kernel
// cuts to 15 characters. Read with one call: this runs in every process the library is
// preloaded into.
std::string process_name() {
  vldhook::Util::FileDescriptor comm(open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
  char text[64];
  const ssize_t got = comm.valid() ? read(comm.get(), text, sizeof text) : -1;
  std::string name;
  for (ssize_t i = 0; i < got; ++i) {
    const bool space = std::isspace(static_cast<unsigned char>(text[i])) != 0;
    if (space && !name.empty()) break;
    if (!space) name += text[i];
  }
  return name;
}

void mox_main() {
  if (process_name() != kHostProcess) return;

  // The bundle index is the longest piece of the start-up and needs nothing from the
  // executable: it is built here while another thread reads the executable, and taken where
  // the hooks' installation asks for it first.
  vldhook::Util::SideTask reader([] { mox::elf_utils::init(); });
  mox::db::DieselDB::Prepare();
  reader.finish();
  if (!mox::elf_utils::find_sym(kNewStateSymbol)) {
    std::cerr << kNewStateSymbol << " wasn't found, won't load!" << std::endl;
    return;
  }
  // The log's first line: which loader a report came from.
  VLD_LOG(vldhook::Logging::LT_LOG, "mox " MOX_VERSION " starting");
  mox::mox_init_hooks();
}

// The last initialiser of the library: constructed after the standard streams of this unit.
struct StartUp {
  StartUp() { mox_main(); }
} startUp;

}  // namespace
