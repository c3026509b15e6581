// The native plugin interface of the loader: what a plugin shared object exports, the loader's
// log for plugins, and the Lua API a plugin calls (the loader's exported entry points, below).
//
// A plugin defines, with OBRX_PLUGIN_EXPORT:
//   const uint64_t OBRX_API_REVISION = OBRX_PLUGIN_API_REVISION;    required
//   void Obrix_Plugin_Setup();               required: once, right after the plugin is opened
//   void Obrix_Plugin_Init_State(lua_State*) required: adds the plugin's Lua API to one state
//   void Obrix_Plugin_Update(lua_State*)     optional: once per frame, with the main state
//   int Obrix_Plugin_PushLua(lua_State*)     optional: pushes the values mox.load_native
//                                            returns after its status; returns their number
// Mods load it with mox.load_native(path). A plugin stays loaded for the life of the process
// and is added to every Lua state, those alive when it loads and those created later.
#pragma once

#include <stdint.h>

// The loader's Lua 5.1 API: every function declared there is exported by the loader (or, for
// lua_loadx, by the game) and bound by the dynamic linker when the plugin is opened.
#include "lua_api.h"

// The interface revision this header describes.
#define OBRX_PLUGIN_API_REVISION 1

// Put before each definition the loader looks up: C linkage, exported from the shared object.
#define OBRX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

OBRX_PLUGIN_EXPORT const uint64_t OBRX_API_REVISION;
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Setup();
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Init_State(lua_State* L);
OBRX_PLUGIN_EXPORT void Obrix_Plugin_Update(lua_State* L);
OBRX_PLUGIN_EXPORT int Obrix_Plugin_PushLua(lua_State* L);

namespace mox::plugins {

// Log levels of obrix_export_unix_logger.
enum ObrixLogLevel : int {
  OBRX_LOG_INFO = 1,     // "Log: "
  OBRX_LOG_LUA = 2,      // "Lua: "
  OBRX_LOG_WARNING = 3,  // "WARNING: "
  OBRX_LOG_ERROR = 4,    // "FATAL ERROR: "
};

// Writes one line to the loader's log at `level` (1 to 4; other levels write nothing), with
// "ExtModSO " + `file` and `line` (none when 0 or less) as its source position. Any thread.
__attribute__((visibility("default"))) void obrix_export_unix_logger(const char* message,
                                                                     int level,
                                                                     const char* file, int line);

}  // namespace mox::plugins

// Logs `message` (a C string) at `level` with the calling line as its position.
#define OBRX_LOG(level, message) \
  ::mox::plugins::obrix_export_unix_logger((message), (level), __FILE__, __LINE__)
