// The platform-independent side of native plugins: the plugin list, loading, wiring into the
// active states, and mox.load_native.
#include "plugins.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "InitiateState.h"
#include "luautil/luautil.h"
#include "util/barrier.h"
#include "util/logging.h"

namespace mox::plugins {

namespace {

using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;

// Built on the first call. The list owns each plugin through a unique_ptr, so a Plugin* handed out
// by LoadPlugin stays valid when the vector grows.
std::vector<std::unique_ptr<Plugin>>& plugins_list() {
  static std::vector<std::unique_ptr<Plugin>> list;
  return list;
}

// Why a load on the game thread must wait now; null when it may run at once. Game thread only.
const char* deferral_reason = nullptr;

// Loads asked for where they could not run, in request order. Never destroyed: an engine loader
// thread may still queue one while static objects go away.
struct DeferredLoads {
  std::mutex mutex;
  std::vector<std::string> files;
};

DeferredLoads& deferred_loads() {
  static DeferredLoads* loads = new DeferredLoads;
  return *loads;
}

struct PluginCall {
  void (*function)(lua_State*);
  bool returned;
  std::string failure;
};

// The plugin function runs in an empty frame of its own; a C++ exception is caught here, a Lua
// error (another runtime's exception) goes on to the protected call.
int run_plugin_call(lua_State* L) {
  auto* call = static_cast<PluginCall*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  call->returned = vldhook::catch_native([&] { call->function(L); }, call->failure);
  return 0;
}

// function(L) in a protected call on L; false with the text of whatever it raised.
bool call_plugin(lua_State* L, void (*function)(lua_State*), std::string& failure) {
  PluginCall call{function, false, {}};
  if (lua_cpcall(L, run_plugin_call, &call) != 0) {
    const char* text = lua_tostring(L, -1);
    failure = text ? std::string(text)
                   : std::string("a Lua error value of type ") + lua_typename(L, lua_type(L, -1));
    lua_pop(L, 1);
    return false;
  }
  if (!call.returned) failure = std::move(call.failure);
  return call.returned;
}

// Removes `plugin` from the list; plugins loaded after it (from inside it) move up one place.
void unlist(const Plugin* plugin) {
  auto& list = plugins_list();
  list.erase(std::find_if(list.begin(), list.end(),
                          [&](const std::unique_ptr<Plugin>& p) { return p.get() == plugin; }));
}

template <typename Function>
Function resolve_function(const Plugin& plugin, const char* name) {
  return reinterpret_cast<Function>(plugin.ResolveSymbol(name));
}

}  // namespace

// The revision is checked before any function is looked up. Only the set-up function is required;
// the other two pointers may stay null, which Update and PushLuaValue test for.
void Plugin::Init() {
  const void* revision = ResolveSymbol("OBRX_API_REVISION");
  if (!revision) throw PluginError("Missing export OBRX_API_REVISION");
  uint64_t value = 0;
  // The export is a variable, so the symbol is the address of its eight bytes, not a function to
  // call.
  std::memcpy(&value, revision, sizeof value);
  if (value != 1)
    throw PluginError("Unsupported revision " + std::to_string(value) +
                      " - you probably need to update Obrix");
  setup_state_ = resolve_function<void (*)(lua_State*)>(*this, "Obrix_Plugin_Init_State");
  if (!setup_state_) throw PluginError("Invalid dlhandle - missing setup_state func!");
  update_ = resolve_function<void (*)(lua_State*)>(*this, "Obrix_Plugin_Update");
  push_lua_ = resolve_function<int (*)(lua_State*)>(*this, "Obrix_Plugin_PushLua");
}

void Plugin::AddToState(lua_State* L) {
  std::string failure;
  if (!call_plugin(L, setup_state_, failure)) throw PluginError(failure);
}

void Plugin::Update(lua_State* L) {
  std::string failure;
  if (!update_ || call_plugin(L, update_, failure)) return;
  // Once broken, a plugin would fail every frame: one line, and no more updates.
  update_ = nullptr;
  VLD_LOG(LT_ERROR, "Plugin " << file_ << ": Obrix_Plugin_Update failed, its updates are stopped: "
                              << failure);
}

int Plugin::PushLuaValue(lua_State* L) { return push_lua_ ? push_lua_(L) : 0; }

int LoadPlugin(std::string file, Plugin** out) {
  if (out) *out = nullptr;
  auto& list = plugins_list();
  for (const auto& loaded : list) {
    if (loaded->GetFile() != file) continue;
    if (out) *out = loaded.get();
    return 1;
  }
  VLD_LOG(LT_LOG, "Loading binary extension " << file);
  list.push_back(CreateNativePlugin(file));
  Plugin* plugin = list.back().get();
  try {
    RegisterPluginForActiveStates(plugin);
  } catch (const PluginError&) {
    // A plugin that cannot set up a state is not loaded: no later state or frame sees it, and
    // a later request tries again. The states it reached keep what it added.
    unlist(plugin);
    throw;
  }
  if (out) *out = plugin;
  return 0;
}

const std::vector<std::unique_ptr<Plugin>>& GetPlugins() { return plugins_list(); }

void RegisterPluginForActiveStates(Plugin* plugin) {
  // A copy: a plugin's set-up may create or close states while this runs.
  const std::vector<lua_State*> states = vldhook::GetActiveStates();
  // Set-up for an earlier state may have closed a later one in the copy, so each is checked just
  // before use.
  for (lua_State* state : states)
    if (vldhook::check_active_state(state)) plugin->AddToState(state);
}

void AddPluginsToNewState(lua_State* L) {
  // By index up to the plugins there were: the list may grow (and reallocate) meanwhile, and a
  // plugin loaded from inside this loop has already reached L, which is active by now.
  const auto& plugins = plugins_list();
  const size_t count = plugins.size();
  for (size_t i = 0; i < count && i < plugins.size(); ++i) {
    Plugin* plugin = plugins[i].get();
    try {
      plugin->AddToState(L);
    } catch (const PluginError& e) {
      VLD_LOG(LT_ERROR, "Plugin " << plugin->GetFile()
                                  << ": Obrix_Plugin_Init_State failed on a new Lua state: "
                                  << e.what());
    }
  }
}

void RunDeferredLoads() {
  std::vector<std::string> queued;
  {
    DeferredLoads& loads = deferred_loads();
    std::lock_guard<std::mutex> lock(loads.mutex);
    queued.swap(loads.files);
  }
  for (const std::string& file : queued) {
    std::string failure;
    if (!vldhook::catch_all([&] { LoadPlugin(file, nullptr); }, failure))
      VLD_LOG(LT_ERROR, "LoadPlugin: " << file << " : " << failure);
  }
}

void UpdatePlugins(lua_State* L) {
  DeferredLoadScope updating("called during the plugins' per-frame update");
  const auto& plugins = plugins_list();
  const size_t count = plugins.size();
  for (size_t i = 0; i < count && i < plugins.size(); ++i) plugins[i]->Update(L);
}

bool LoadPluginOrDefer(const std::string& file) {
  const char* why = !vldhook::on_game_thread() ? "called off the game thread" : deferral_reason;
  if (!why) {
    LoadPlugin(file, nullptr);
    return true;
  }
  {
    DeferredLoads& loads = deferred_loads();
    std::lock_guard<std::mutex> lock(loads.mutex);
    loads.files.push_back(file);
  }
  VLD_LOG(LT_LOG, "IO.load_plugin: " << file << " is loaded at the start of the next frame: "
                                     << why);
  return false;
}

DeferredLoadScope::DeferredLoadScope(const char* why) : outer_(deferral_reason) {
  deferral_reason = why;
}

DeferredLoadScope::~DeferredLoadScope() { deferral_reason = outer_; }

int luaF_load_native(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_typerror(L, 1, "string");
  const std::string path = vldhook::check_path_arg(L, 1);
  Plugin* plugin = nullptr;
  int status = 0;
  std::string failure;
  // Every plugin function runs protected: nothing but C++ exceptions can come out of the load.
  vldhook::catch_all([&] { status = LoadPlugin(path, &plugin); }, failure);
  // Raised outside the handler: a Lua error unwinds the C++ frames.
  if (!plugin) {
    lua_pushlstring(L, failure.data(), failure.size());
    return lua_error(L);
  }
  const int base = lua_gettop(L);
  const int reported = plugin->PushLuaValue(L);
  const int pushed = lua_gettop(L) - base;
  if (reported < 0 || reported > pushed)
    return luaL_error(L, "Obrix_Plugin_PushLua of %s returned %d but pushed %d values",
                      path.c_str(), reported, pushed);
  if (status == 1) {
    lua_pushstring(L, "Already loaded");
  } else {
    lua_pushboolean(L, 1);
  }
  lua_insert(L, -(reported + 1));
  return reported + 1;
}

}  // namespace mox::plugins
