// mox_init_hooks and the detours. Every detour takes its own jump out for the duration of the
// call (ScopedHookRemove), so the target runs its own code and a nested call made on the same
// thread reaches the undetoured function. The detours are thread-safe hooks where the target
// allows it, so taking one out changes no code protection.
#include "hook.h"

#include "platform/platform.h"
#include "subhook.h"

#include "InitiateState.h"
#include "assets.h"
#include "dbutil/DB.h"
#include "elf_utils.h"
#include "error.h"
#include "host_symbols.h"
#include "host_types.h"
#include "lapi_compat.h"
#include "log.h"
#include "luautil/luautil.h"
#include "util/barrier.h"
#include "pending.h"
#include "png_parser.h"
#include "util/logging.h"

namespace mox {

namespace {

// Constructed at library load in this order, destroyed in reverse at exit (removing the jumps).
subhook::Hook gameUpdateDetour;
subhook::Hook luaNewStateDetour;
subhook::Hook luaCallDetour;
subhook::Hook luaCloseDetour;
subhook::Hook nodeFromXMLDetour;
subhook::Hook hostLuaCloseDetour;

using newstate_fn = void* (*)(dsl::LuaInterface*, bool, bool, dsl::LuaInterface::Allocation);
using game_update_fn = void* (*)(void*);
using node_from_xml_fn = void* (*)(dsl::Node&, const char*, const unsigned long&);
using lua_close_fn = void (*)(lua_State*);

newstate_fn dsl_lua_newstate = nullptr;
game_update_fn do_game_update = nullptr;
node_from_xml_fn node_from_xml = nullptr;
lua_close_fn host_lua_close = nullptr;  // the host's own; null when its symbol table lacks it

// The detours, defined below mox_init_hooks.
void* dt_Application_update(void* application);
void* dt_dsl_lua_newstate(dsl::LuaInterface* self, bool b1, bool b2,
                          dsl::LuaInterface::Allocation allocation);
void dt_lua_call(lua_State* L, int nargs, int nresults);
void dt_lua_close(lua_State* L);
void dt_host_lua_close(lua_State* L);
void* dt_node_from_xml(dsl::Node& node, const char* text, const unsigned long& length);

constexpr const char* kNewStateSymbol = host_symbols::kNewState;
constexpr size_t kApplicationLuaOffset = 696;

bool forcepcalls = false;
bool png_parser_registered = false;

// Resolves `symbol`, or logs "<what> was null" and aborts: the loader cannot run without it.
void* require_host_function(const char* symbol, const char* what) {
  void* address = elf_utils::find_sym(symbol);
  if (!address) {
    // A plain line, not an error: the crash report's last error stays the one before it.
    vldhook::Logging::StopRule rule;
    rule.type = vldhook::Logging::LT_LOG;
    vldhook::Logging::fatal_stop(__FILE__, __LINE__, std::string(what) + " was null", rule);
  }
  return address;
}

// The loader's own work inside a detour runs behind this barrier: an exception of any type
// (a plugin's, a mod's) is logged as an error line naming the step and never unwinds into the
// engine, which then goes on with its own behaviour.
using vldhook::guarded;

void install(subhook::Hook& hook, void* target, void* detour, subhook::HookOptions options) {
  if (!hook.Install(target, detour, options) && !hook.GetError().empty())
    log::log("cannot detour " + std::string(hook.GetError()), log::MessageType::Warning);
}

// A detour that takes itself out around its calls, logged when it cannot be installed at all.
void install_taken_out(subhook::Hook& hook, void* target, void* detour, const char* name) {
  if (!install_detour(hook, target, detour, name) && !hook.GetError().empty())
    log::log("cannot detour " + std::string(hook.GetError()), log::MessageType::Warning);
}

// Every close of a state, the engine's own or one through the loader's lua_close, ends the
// loader's use of it: its pending results are dropped, later plugins skip it, and the crash
// handler no longer walks it.
void forget_closing_state(lua_State* L) {
  guarded("closing a Lua state", [&] { lua_functions::close(L); });
  error::forget_state(L);
}

}  // namespace

bool install_detour(subhook::Hook& hook, void* target, void* detour, const char* name) {
  const subhook::HookOptions jump = subhook::HookOption64BitJump;
  if (hook.Install(target, detour, jump | subhook::HookOptionThreadSafe)) return true;
  const std::string why = hook.GetError();
  if (!hook.Install(target, detour, jump)) return false;
  log::log(std::string(name) + ": detoured in the classic mode, its code rewritten around every " +
               "call (" + why + ")",
           log::MessageType::Warning);
  return true;
}

namespace platform {

const uint64_t* last_loaded_name = nullptr;
const uint64_t* last_loaded_ext = nullptr;

namespace lua {
bool GetForcePCalls() { return forcepcalls; }
void SetForcePCalls(bool force) { forcepcalls = force; }
}  // namespace lua

}  // namespace platform

void mox_init_hooks() {
  // A game folder without a readable bundle database still starts: the failed build logs
  // its one error line, and the asset functions report the database as unavailable.
  db::DieselDB::WarmUp();
  log::log("Installing Obrix error handlers", log::MessageType::Log);
  error::set_global_handlers();
  log::log("finding lua functions", log::MessageType::Log);
  dsl_lua_newstate =
      reinterpret_cast<newstate_fn>(require_host_function(kNewStateSymbol, "dsl_lua_newstate"));
  do_game_update = reinterpret_cast<game_update_fn>(
      require_host_function(host_symbols::kUpdate, "do_game_update"));
  node_from_xml = reinterpret_cast<node_from_xml_fn>(require_host_function(host_symbols::kNodeFromXml, "node_from_xml"));
  platform::last_loaded_name =
      static_cast<const uint64_t*>(elf_utils::find_sym(host_symbols::kLoadingName));
  platform::last_loaded_ext =
      static_cast<const uint64_t*>(elf_utils::find_sym(host_symbols::kLoadingType));

  log::log("installing hooks", log::MessageType::Log);
  const subhook::HookOptions jump = subhook::HookOption64BitJump;
  install_taken_out(gameUpdateDetour, reinterpret_cast<void*>(do_game_update),
                    reinterpret_cast<void*>(dt_Application_update), "Application::update");
  install_taken_out(luaNewStateDetour, reinterpret_cast<void*>(dsl_lua_newstate),
                    reinterpret_cast<void*>(dt_dsl_lua_newstate), "dsl::LuaInterface::newstate");
  install_taken_out(luaCloseDetour, reinterpret_cast<void*>(lua_close),
                    reinterpret_cast<void*>(dt_lua_close), "the loader's lua_close");
  install_taken_out(luaCallDetour, reinterpret_cast<void*>(lua_call),
                    reinterpret_cast<void*>(dt_lua_call), "the loader's lua_call");
  // The engine parses XML on its loader threads too: this jump is never taken out while the
  // game runs, and calls made inside the detour go through a copy of the parser's first bytes.
  install(nodeFromXMLDetour, reinterpret_cast<void*>(node_from_xml),
          reinterpret_cast<void*>(dt_node_from_xml), jump | subhook::HookOptionThreadSafe);
  // The engine closes states with its own lua_close (on level changes), never through ours.
  host_lua_close = reinterpret_cast<lua_close_fn>(elf_utils::find_sym("lua_close"));
  if (host_lua_close) {
    install_taken_out(hostLuaCloseDetour, reinterpret_cast<void*>(host_lua_close),
                      reinterpret_cast<void*>(dt_host_lua_close), "the host's lua_close");
  }

  init_asset_hook();
  init_png_parser();
}

namespace {

void* dt_Application_update(void* application) {
  subhook::ScopedHookRemove guard(&gameUpdateDetour);
  void* holder = *reinterpret_cast<void**>(static_cast<char*>(application) + kApplicationLuaOffset);
  lua_State* state = holder ? *static_cast<lua_State**>(holder) : nullptr;
  if (state) guarded("per-frame update", [&] { lua_functions::update(state); });
  return do_game_update(application);
}

void* dt_dsl_lua_newstate(dsl::LuaInterface* self, bool b1, bool b2,
                          dsl::LuaInterface::Allocation allocation) {
  subhook::ScopedHookRemove guard(&luaNewStateDetour);
  void* result = self->newstate(b1, b2, allocation);
  lua_State* state = self->state;
  if (!state) return result;
  guarded("Lua state set-up", [&] {
    compat::add_members(state);
    lua_functions::initiate_lua(state);
    asset_add_lua_members(state);
    if (!png_parser_registered) {
      install_png_parser();
      png_parser_registered = true;
    }
  });
  return result;
}

void dt_lua_call(lua_State* L, int nargs, int nresults) {
  subhook::ScopedHookRemove guard(&luaCallDetour);
  if (forcepcalls) {
    lua_functions::perform_lua_pcall(L, nargs, nresults);
    return;
  }
  error::push_callback(L);
  lua_insert(L, 1);
  int status = lua_pcall(L, nargs, nresults, 1);
  lua_remove(L, 1);
  if (status != 0) vldhook::settle_failed_call(L, 1, nresults);
}

void dt_lua_close(lua_State* L) {
  forget_closing_state(L);
  subhook::ScopedHookRemove guard(&luaCloseDetour);
  lua_close(L);
}

void dt_host_lua_close(lua_State* L) {
  forget_closing_state(L);
  subhook::ScopedHookRemove guard(&hostLuaCloseDetour);
  host_lua_close(L);
}

void* dt_node_from_xml(dsl::Node& node, const char* text, const unsigned long& length) {
  subhook::ScopedHookRemove guard(&nodeFromXMLDetour);
  const char* xml = text;
  guarded("XML tweaker", [&] { xml = pending::tweak_vld_xml(text); });
  void* result = node_from_xml(node, xml, length);
  if (xml != text) pending::free_tweaked_vld_xml(xml);
  return result;
}

}  // namespace

}  // namespace mox

namespace dsl {

void* LuaInterface::newstate(bool b1, bool b2, Allocation allocation) {
  static auto const host = reinterpret_cast<mox::newstate_fn>(
      mox::elf_utils::find_sym(mox::host_symbols::kNewState));
  return host(this, b1, b2, allocation);
}

}  // namespace dsl
