// The platform-independent side of native plugins: the plugin list, loading, wiring into the
// active states, and mox.load_native.
#include "plugins.h"

#include <cstdint>
#include <cstring>

#include "InitiateState.h"
#include "luautil/luautil.h"
#include "util/logging.h"

namespace mox::plugins {

namespace {

// Built on the first call. The list owns each plugin through a unique_ptr, so a Plugin* handed out
// by LoadPlugin stays valid when the vector grows.
std::vector<std::unique_ptr<Plugin>>& plugins_list() {
  static std::vector<std::unique_ptr<Plugin>> list;
  return list;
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

// No null check here: Init must have succeeded first.
void Plugin::AddToState(lua_State* L) { setup_state_(L); }

void Plugin::Update(lua_State* L) {
  if (update_) update_(L);
}

int Plugin::PushLuaValue(lua_State* L) { return push_lua_ ? push_lua_(L) : 0; }

// Returns 0 for a new plugin and 1 for one already listed. Names are compared as plain text, so
// two spellings of one path count as two files.
int LoadPlugin(std::string file, Plugin** out) {
  if (out) *out = nullptr;
  auto& list = plugins_list();
  for (const auto& loaded : list) {
    if (loaded->GetFile() != file) continue;
    if (out) *out = loaded.get();
    return 1;
  }
  VLD_LOG(vldhook::Logging::LT_LOG, "Loading binary extension " << file);
  // A plugin may throw its message as a plain character string: it keeps its text.
  try {
    list.push_back(CreateNativePlugin(file));
  } catch (const char* text) {
    throw PluginError(text ? text : "");
  }
  Plugin* plugin = list.back().get();
  RegisterPluginForActiveStates(plugin);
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

int luaF_load_native(lua_State* L) {
  // Stricter than check_path_arg alone, which would accept a number.
  if (lua_type(L, 1) != LUA_TSTRING) return luaL_typerror(L, 1, "string");
  const std::string path = vldhook::check_path_arg(L, 1);
  Plugin* plugin = nullptr;
  int status = 0;
  std::string failure;
  try {
    status = LoadPlugin(path, &plugin);
  } catch (const PluginError& e) {
    failure = e.what();
  }
  // Raised outside the handler: a Lua error unwinds the C++ frames.
  if (!plugin) {
    lua_pushlstring(L, failure.data(), failure.size());
    return lua_error(L);
  }
  const int base = lua_gettop(L);
  const int reported = plugin->PushLuaValue(L);
  const int pushed = lua_gettop(L) - base;
  // A count above what was really pushed would make the insert below reach into the arguments.
  if (reported < 0 || reported > pushed)
    return luaL_error(L, "Obrix_Plugin_PushLua of %s returned %d but pushed %d values",
                      path.c_str(), reported, pushed);
  if (status == 1) {
    lua_pushstring(L, "Already loaded");
  } else {
    lua_pushboolean(L, 1);
  }
  // Moves the status beneath the reported values: with reported = 2, a, b, status becomes status,
  // a, b, and 3 results are returned.
  lua_insert(L, -(reported + 1));
  return reported + 1;
}

}  // namespace mox::plugins
