// Native plugins on Linux: a plugin is a shared object opened with dlopen.
#pragma once

#include <string>

#include "plugins/plugins.h"

namespace mox::plugins {

class UnixPlugin : public Plugin {
 public:
  // Opens `file` (all symbols bound at once), checks its exports and runs its set-up
  // function; throws PluginError. The object is never closed again, even on failure.
  explicit UnixPlugin(std::string file);

  // dlsym on the plugin's handle.
  void* ResolveSymbol(std::string name) const override;

 private:
  void* handle_ = nullptr;
};

}  // namespace mox::plugins
