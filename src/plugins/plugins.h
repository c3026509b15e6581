// Native plugins: shared objects that mods load at run time and that the loader adds to every
// Lua state and to the per-frame update. Game thread only: the plugin list is not locked.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lua_api.h"

namespace mox::plugins {

// Why a plugin could not be loaded; what() is the text mox.load_native raises.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One loaded plugin: the file it came from and the functions it exports.
class Plugin {
 public:
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Resolves and checks the revision and the state set-up, update and push functions;
  // throws PluginError when a required one is missing or the revision is not 1.
  void Init();
  // Adds the plugin's Lua API to `L`.
  void AddToState(lua_State* L);
  // Runs the plugin's per-frame work, if it has any.
  void Update(lua_State* L);
  // Pushes the plugin's values for mox.load_native; returns their number (0 without them).
  int PushLuaValue(lua_State* L);
  // The file name exactly as it was passed to LoadPlugin.
  const std::string& GetFile() const { return file_; }
  // The address the plugin exports under `name`, or null.
  virtual void* ResolveSymbol(std::string name) const = 0;

 protected:
  explicit Plugin(std::string file) : file_(std::move(file)) {}

 private:
  std::string file_;
  void (*setup_state_)(lua_State*) = nullptr;
  void (*update_)(lua_State*) = nullptr;
  int (*push_lua_)(lua_State*) = nullptr;
};

// Loads the plugin at `file` and adds it to every active state: 0 when loaded now, 1 when a
// plugin of exactly this file name (compared as text) was loaded before. `*out` (unless `out`
// is null) receives the plugin. Throws PluginError; a failed load changes nothing.
int LoadPlugin(std::string file, Plugin** out);

// The loaded plugins, in load order; they stay loaded until the process ends.
const std::vector<std::unique_ptr<Plugin>>& GetPlugins();

// Opens the shared object at `file`, checks its exports and runs its set-up function.
// Defined by the platform layer; throws PluginError.
std::unique_ptr<Plugin> CreateNativePlugin(const std::string& file);

// AddToState on every active Lua state, in the order they became active.
void RegisterPluginForActiveStates(Plugin* plugin);

// mox.load_native(path): the status (true, or "Already loaded"), then the plugin's values.
int luaF_load_native(lua_State* L);

}  // namespace mox::plugins
