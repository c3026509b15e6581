// Native plugins: shared objects that mods load at run time and that the loader adds to every
// Lua state and to the per-frame update. Game thread only: the plugin list is not locked. A
// load asked for anywhere else (Wren on an engine loader thread) waits for the next frame.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "obrix/lua_api.h"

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
  // Adds the plugin's Lua API to `L`, in a protected call of its own: a Lua error or an
  // exception of any type raised there is thrown on as a PluginError with its text.
  void AddToState(lua_State* L);
  // Runs the plugin's per-frame work, if it has any, protected as AddToState is. After a
  // failure, which is logged, the plugin's updates stop.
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
  void (*update_)(lua_State*) = nullptr;  // null again once an update has failed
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

// AddToState on every active Lua state, in the order they became active; the first failure
// is thrown on (PluginError) and leaves the later states without the plugin.
void RegisterPluginForActiveStates(Plugin* plugin);

// The bootstrap of the new state `L`: every plugin loaded so far adds its API, in load order.
// A plugin loaded meanwhile (from inside one of them) reached `L` when it loaded. A failure is
// logged and costs that plugin's API in `L` only.
void AddPluginsToNewState(lua_State* L);

// At the start of each frame's update: the loads queued since the last frame, in request
// order. A failure is logged as "LoadPlugin: <file> : <text>".
void RunDeferredLoads();

// Each plugin's update with the main state `L`, in load order. A plugin loaded meanwhile has
// its first update in the next frame.
void UpdatePlugins(lua_State* L);

// IO.load_plugin: loads `file` at once (as LoadPlugin) when that is safe here, on the game
// thread outside a state's bootstrap and the plugins' updates; true then. Anywhere else the
// load is queued for the next frame, with one log line saying why, and false is returned; a
// queued load that fails is logged as "LoadPlugin: <file> : <text>". Throws PluginError.
bool LoadPluginOrDefer(const std::string& file);

// While one lives (on the game thread), IO.load_plugin queues its load too: a state's bootstrap
// or the plugins' updates are running, and `why` says which.
class DeferredLoadScope {
 public:
  explicit DeferredLoadScope(const char* why);
  ~DeferredLoadScope();
  DeferredLoadScope(const DeferredLoadScope&) = delete;
  DeferredLoadScope& operator=(const DeferredLoadScope&) = delete;

 private:
  const char* outer_;
};

// mox.load_native(path): the status (true, or "Already loaded"), then the plugin's values.
int luaF_load_native(lua_State* L);

}  // namespace mox::plugins
