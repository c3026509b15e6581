// UnixPlugin, CreateNativePlugin, and the log export that plugins call.
#include "plugins_unix.h"

#include <dlfcn.h>

#include <cstdio>

#include "obrix/plugin.h"
#include "util/barrier.h"
#include "util/logging.h"

namespace mox::plugins {

UnixPlugin::UnixPlugin(std::string file) : Plugin(std::move(file)) {
  handle_ = dlopen(GetFile().c_str(), RTLD_NOW);
  if (!handle_) {
    const char* error = dlerror();
    throw PluginError(std::string("Failed to load module: ERR") + (error ? error : ""));
  }
  Init();
  auto setup = reinterpret_cast<void (*)()>(ResolveSymbol("Obrix_Plugin_Setup"));
  if (!setup) throw PluginError("Invalid dlhandle - missing initfunc!");
  // Whatever the plugin throws (a std::exception, a C string, an int) fails its load only.
  std::string failure;
  if (!vldhook::catch_all(setup, failure)) throw PluginError(failure);
}

// Yields null for a symbol that is not found, which the constructor turns into a PluginError for
// the set-up function.
void* UnixPlugin::ResolveSymbol(std::string name) const { return dlsym(handle_, name.c_str()); }

std::unique_ptr<Plugin> CreateNativePlugin(const std::string& file) {
  return std::make_unique<UnixPlugin>(file);
}

void obrix_export_unix_logger(const char* message, int level, const char* file, int line) {
  // The level comes from the plugin as a plain int, so values outside the enum's range are dropped
  // before the cast below.
  if (level < vldhook::Logging::LT_PLAIN || level > vldhook::Logging::LT_ERROR) return;
  auto& logger = vldhook::Logging::Logger::Instance();
  if (logger.getLoggingLevel() > level) return;
  char label[256];
  // A longer label is cut to 255 characters plus the terminator; a null `file` leaves just the
  // prefix.
  std::snprintf(label, sizeof label, "ExtModSO %s", file ? file : "");
  vldhook::Logging::LogWriter writer(label, line, static_cast<vldhook::Logging::LogType>(level));
  writer << (message ? message : "");
  writer.write(logger);
}

}  // namespace mox::plugins
