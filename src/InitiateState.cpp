// The mod API of every Lua state: which names exist, in which order they are registered,
// and the per-frame update. The tables below are the map of the API in registration order; a
// new area adds its table (or a sub-table through add_subtable) where its names belong.
#include "InitiateState.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http.h"
#include "log.h"
#include "luautil/LuaAssetDb.h"
#include "luautil/LuaAsyncIO.h"
#include "luautil/luautil.h"
#include "misc.h"
#include "threadqueue.h"
#include "tweaker/wren_lua_interface.h"
#include "tweaker/xmltweaker.h"
#include "plugins/plugins.h"
#include "scriptdata/ScriptData.h"
#include "util/compression.h"
#include "util/files.h"
#include "util/hashing.h"
#include "util/logging.h"
#include "util/util.h"
#include "xaudio/XAudio.h"

using vldhook::lua_safe;
namespace lf = mox::lua_functions;

namespace vldhook {

namespace {

// Set by every bootstrap and update, so a thread that never ran one is never taken for it.
std::atomic<std::thread::id> gameThread{};

// Game thread only, like everything that touches Lua states.
std::vector<lua_State*> activeStates;
// The activation number of each live state, and the last number given.
std::unordered_map<const void*, uint64_t> stateGenerations;
uint64_t lastGeneration = 0;
int updates = 0;

// The string forms of the arguments, four spaces apart, up to the first argument that has none.
std::string log_message(lua_State* L) {
  std::string message;
  int count = lua_gettop(L);
  for (int i = 1; i <= count; ++i) {
    if (i > 1) message += "    ";
    size_t length = 0;
    const char* text = lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER
                           ? lua_tolstring(L, i, &length)
                           : nullptr;
    if (!text) break;
    message.append(text, length);
  }
  return message;
}

// log(...): that message as a Lua line.
int luaF_print(lua_State* L) {
  mox::log::log(log_message(L), mox::log::MessageType::Lua);
  return 0;
}

// mox.log_warning(...), mox.log_error(...): the message as log builds it, at the loader's
// warning or error level, so tools that count problems see it. The line names the Lua file and
// line that called, not the loader's source.
template <vldhook::Logging::LogType type>
int luaF_log_at(lua_State* L) {
  std::string message = log_message(L);
  lua_Debug caller{};
  const bool from_lua = lua_getstack(L, 1, &caller) && lua_getinfo(L, "Sl", &caller) &&
                        caller.currentline > 0;
  vldhook::Logging::LogWriter writer(from_lua ? caller.short_src : nullptr,
                                     from_lua ? caller.currentline : 0, type);
  writer << message;
  writer.write();
  return 0;
}

int luaF_mox_info(lua_State* L) {
  lua_newtable(L);
  lua_pushstring(L, "gnu+linux");
  lua_setfield(L, -2, "platform");
  lua_pushstring(L, "x86-64");
  lua_setfield(L, -2, "arch");
  lua_pushstring(L, MOX_VERSION);
  lua_setfield(L, -2, "version");
  return 1;
}

// Pushes a new array table of `names`, leaving out "." and "..".
int push_names(lua_State* L, const std::vector<std::string>& names) {
  lua_newtable(L);
  int index = 0;
  for (const std::string& name : names) {
    if (name == "." || name == "..") continue;
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

int push_bool(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}

int luaF_getdirectories(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  return push_names(L, Util::GetDirectoryContents(path, true));
}

int luaF_getfiles(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  return push_names(L, Util::GetDirectoryContents(path, false));
}

// Not recursive: only an empty directory (or a single file) goes.
int luaF_removedirectory(lua_State* L) {
  return push_bool(L, Util::RemoveEmptyDirectory(check_path_arg(L, 1, PathArg::kStringOnly)));
}

int luaF_directoryexists(lua_State* L) {
  return push_bool(L, Util::DirectoryExists(check_path_arg(L, 1, PathArg::kStringOnly)));
}

int luaF_fileexists(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  return push_bool(L, Util::GetFileType(path) == Util::FT_FILE);
}

// file.ReadFile(path [, max_bytes]): the whole regular file as a string, or nil and the reason.
int luaF_readfile(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  size_t limit = SIZE_MAX;
  if (!lua_isnoneornil(L, 2)) {
    const lua_Number max_bytes = luaL_checknumber(L, 2);
    if (!(max_bytes >= 0))
      return luaL_error(L, "bad argument #2 to 'ReadFile' (size must not be negative)");
    // Beyond any real file: no limit (and no overflow converting it).
    if (max_bytes < 9.0e18) limit = static_cast<size_t>(max_bytes);
  }
  std::string bytes;
  const int error = Util::ReadRegularFile(path, bytes, limit);
  if (error != 0) {
    lua_pushnil(L);
    lua_pushstring(L, Util::OpenFailureText(error).c_str());
    return 2;
  }
  lua_pushlstring(L, bytes.data(), bytes.size());
  return 1;
}

int luaF_movedirectory(lua_State* L) {
  const std::string from = check_path_arg(L, 1, PathArg::kStringOnly);
  return push_bool(L, Util::MoveDirectory(from, check_path_arg(L, 2, PathArg::kStringOnly)));
}

// One level only: a missing parent makes it fail.
int luaF_createdirectory(lua_State* L) {
  return push_bool(L, Util::CreateDirectorySingle(check_path_arg(L, 1, PathArg::kStringOnly)));
}

// --- HTTP requests ---------------------------------------------------------------------------

// What a Lua request needs back on the game thread; owned by its HTTPItem.
struct LuaHttpRequest {
  int callback = 0;  // registry reference of the completion callback
  int progress = 0;  // registry reference of the progress callback; 0: none
  int32_t ident = 0;
  lua_State* state = nullptr;
  uint64_t generation = 0;  // of the state, when it asked
};

// Request identifiers, shared by every Lua state. Game thread only.
int32_t HTTPReqIdent = 0;

// The third argument of a completion callback. `failure` is why a transfer that went well
// still failed (its reply could not be delivered), or null.
void push_http_status(lua_State* L, const HTTPItem& item, const std::string* failure) {
  const bool succeeded = !failure && item.transferResult == 0 && item.httpStatusCode >= 100 &&
                         item.httpStatusCode <= 399;
  lua_newtable(L);
  lua_pushinteger(L, static_cast<lua_Integer>(item.httpStatusCode));
  lua_setfield(L, -2, "statusCode");
  lua_pushboolean(L, succeeded);
  lua_setfield(L, -2, "querySucceeded");
  lua_pushlstring(L, item.url.data(), item.url.size());
  lua_setfield(L, -2, "url");
  lua_newtable(L);
  for (const auto& [name, value] : item.headers) {
    lua_pushlstring(L, name.data(), name.size());
    lua_pushlstring(L, value.data(), value.size());
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "headers");
  const std::string& reason = failure ? *failure : item.error;
  if (!reason.empty()) {
    lua_pushlstring(L, reason.data(), reason.size());
    lua_setfield(L, -2, "error");
  }
}

// Completion consumer of Lua requests: callback(body, identifier, status table).
void return_lua_http(HTTPItem& item) {
  auto* request = static_cast<LuaHttpRequest*>(item.data.get());
  lua_State* L = request->state;
  // The state is gone: so are its references.
  if (!check_active_state(L, request->generation)) return;
  deliver_result(
      L, request->callback, handled_pcall, "HTTP response from " + item.url,
      [&](lua_State* S) {
        lua_pushlstring(S, item.body.data(), item.body.size());
        // Lua has its own copy now: the callback runs with the body held once.
        std::string().swap(item.body);
        lua_pushinteger(S, request->ident);
        push_http_status(S, item, nullptr);
        return 3;
      },
      [&](lua_State* S, const std::string& reason) {
        lua_pushlstring(S, "", 0);
        lua_pushinteger(S, request->ident);
        push_http_status(S, item, &reason);
        return 3;
      });
  if (request->progress != 0) release_reference(L, request->progress);
  request->progress = 0;
}

// Progress consumer of Lua requests: progress(identifier, received, total). An error the
// callback raises is dropped unreported, and so is a report the VM has no memory for.
void progress_lua_http(void* context, int64_t received, int64_t total) {
  auto* request = static_cast<LuaHttpRequest*>(context);
  lua_State* L = request->state;
  if (!check_active_state(L, request->generation) || request->progress == 0) return;
  std::string ignored;
  run_protected(L, [&](lua_State* S) {
    lua_rawgeti(S, LUA_REGISTRYINDEX, request->progress);
    lua_pushinteger(S, request->ident);
    lua_pushinteger(S, static_cast<lua_Integer>(received));
    lua_pushinteger(S, static_cast<lua_Integer>(total));
    if (lua_pcall(S, 3, 0, 0) != 0) lua_pop(S, 1);
  }, ignored);
}

// unzip(archive, destination): whether every entry of the archive was extracted.
int luaF_unzip(lua_State* L) {
  const std::string archive = check_path_arg(L, 1);
  const std::string destination = check_path_arg(L, 2);
  lua_pushboolean(L, Util::ExtractZIPArchive(archive, destination));
  return 1;
}

// Logs the request, builds its record and item and launches it; returns its identifier.
int32_t launch_lua_request(lua_State* L, const std::string& url, int callback, int progress) {
  VLD_LOG(Logging::LT_LOG, "HTTP request to " << url);
  auto request = std::make_shared<LuaHttpRequest>();
  request->callback = callback;
  request->progress = progress;
  request->ident = ++HTTPReqIdent;
  request->state = owning_state(L);
  request->generation = state_generation(request->state);
  const int32_t ident = request->ident;
  auto item = std::make_unique<HTTPItem>();
  item->call = return_lua_http;
  item->progress = progress != 0 ? progress_lua_http : nullptr;
  item->url = url;
  item->data = std::move(request);
  HTTPManager::GetSingleton()->LaunchHTTPRequest(std::move(item));
  return ident;
}

// Whether `url` names an HTTP or HTTPS resource. Any other scheme (file, dict, gopher...) is
// refused, and so is a text without one, from which libcurl would guess an address.
bool is_http_url(const char* url, size_t length) {
  for (const char* scheme : {"http://", "https://"}) {
    const size_t size = std::strlen(scheme);
    if (length >= size && strncasecmp(url, scheme, size) == 0) return true;
  }
  return false;
}

// dohttpreq(url, callback [, progress]): starts the request, returns its identifier.
int luaF_dohttpreq(lua_State* L) {
  if (lua_gettop(L) < 2)
    return luaL_error(L, "dohttpreq(url, callback [, progress]): a URL and a callback are needed");
  const int url_type = lua_type(L, 1);
  if (url_type != LUA_TSTRING && url_type != LUA_TNUMBER) {
    return luaL_error(L, "dohttpreq: the URL must be a string or a number, not %s",
                      lua_typename(L, url_type));
  }
  size_t length = 0;
  const char* url = lua_tolstring(L, 1, &length);
  if (!is_http_url(url, length))
    return luaL_error(L, "dohttpreq: the URL must start with http:// or https://");
  // The transfer library would end the URL at the zero and fetch another address.
  if (Util::HoldsZeroByte(std::string_view(url, length)))
    return luaL_error(L, "dohttpreq: the URL holds a zero byte");
  // The topmost values are the callbacks: a third argument is the progress callback.
  int progress = lua_gettop(L) > 2 ? luaL_ref(L, LUA_REGISTRYINDEX) : 0;
  if (progress == LUA_REFNIL) progress = 0;  // nil given for it: no progress wanted
  const int callback = luaL_ref(L, LUA_REGISTRYINDEX);
  int32_t ident = 0;
  try {
    ident = launch_lua_request(L, std::string(url, length), callback, progress);
  } catch (const std::exception&) {
    // Nothing was launched, so nothing will ever release the references.
    luaL_unref(L, LUA_REGISTRYINDEX, callback);
    if (progress != 0) luaL_unref(L, LUA_REGISTRYINDEX, progress);
    throw;
  }
  lua_pushinteger(L, ident);
  return 1;
}

// --- File and directory hashing --------------------------------------------------------------

// Result function of both hashes: callback(digest, path), or callback(nil, path, reason)
// when something below the path could not be read.
void call_hash_result(const Util::HashInfo& job) {
  lua_State* L = job.state;
  if (!check_active_state(L, job.generation)) return;
  const auto failure = [&job](lua_State* S, const std::string& reason) {
    lua_pushnil(S);
    lua_pushlstring(S, job.path.data(), job.path.size());
    lua_pushlstring(S, reason.data(), reason.size());
    return 3;
  };
  deliver_result(L, job.ref, handled_pcall, "Hash of " + job.path,
                 [&](lua_State* S) {
                   if (!job.error.empty()) return failure(S, job.error);
                   lua_pushlstring(S, job.digest.data(), job.digest.size());
                   lua_pushlstring(S, job.path.data(), job.path.size());
                   return 2;
                 },
                 failure);
}

// Without a callback (argument 2 nil or absent) the digest now; otherwise true now and the
// digest to the callback in a later frame.
int hash_now_or_later(lua_State* L, const std::string& path, Util::HashWorker worker) {
  if (lua_isnoneornil(L, 2)) {
    const std::string digest = worker(path);
    lua_pushlstring(L, digest.data(), digest.size());
    return 1;
  }
  lua_pushvalue(L, 2);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  try {
    lua_State* const owner = owning_state(L);
    Util::RunAsyncHash(owner, ref, path, worker, call_hash_result, state_generation(owner));
  } catch (const std::exception&) {
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    throw;
  }
  lua_pushboolean(L, 1);
  return 1;
}

int luaF_filehash(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  const int type = Util::GetFileType(path);
  if (type != Util::FT_FILE) {
    return luaL_error(L, "Invalid file %s: type=%d (file=%d,dir=%d,none=%d)", path.c_str(), type,
                      Util::FT_FILE, Util::FT_DIRECTORY, Util::FT_NONE);
  }
  return hash_now_or_later(L, path, Util::GetFileHash);
}

int luaF_directoryhash(lua_State* L) {
  const std::string path = check_path_arg(L, 1, PathArg::kStringOnly);
  const int type = Util::GetFileType(path);
  if (type != Util::FT_DIRECTORY) {
    return luaL_error(L, "Invalid directory %s: type=%d (none=%d,file=%d,dir=%d)", path.c_str(),
                      type, Util::FT_NONE, Util::FT_FILE, Util::FT_DIRECTORY);
  }
  return hash_now_or_later(L, path, Util::GetDirectoryHash);
}

const luaL_Reg kVmFunctions[] = {
    {"load", lua_safe<lf::luaF_vm_load>},
    {"loadfile", lua_safe<lf::luaF_vm_loadfile>},
    {"dofile", lua_safe<lf::luaF_vm_dofile>},
    {nullptr, nullptr}};

const luaL_Reg kConsoleFunctions[] = {{nullptr, nullptr}};

const luaL_Reg kFileFunctions[] = {
    {"GetDirectories", lua_safe<luaF_getdirectories>},
    {"GetFiles", lua_safe<luaF_getfiles>},
    {"RemoveDirectory", lua_safe<luaF_removedirectory>},
    {"DirectoryExists", lua_safe<luaF_directoryexists>},
    {"DirectoryHash", lua_safe<luaF_directoryhash>},
    {"FileExists", lua_safe<luaF_fileexists>},
    {"FileHash", lua_safe<luaF_filehash>},
    {"ReadFile", lua_safe<luaF_readfile>},
    {"MoveDirectory", lua_safe<luaF_movedirectory>},
    {"CreateDirectory", lua_safe<luaF_createdirectory>},
    {nullptr, nullptr}};

const luaL_Reg kMoxFunctions[] = {
    {"ispcallforced", lua_safe<lf::luaF_ispcallforced>},
    {"forcepcalls", lua_safe<lf::luaF_forcepcalls>},
    {"parsexml", lua_safe<lf::luaF_parsexml>},
    {"structid", lua_safe<lf::luaF_structid>},
    {"ignoretweak", lua_safe<vldhook::tweaker::luaF_ignoretweak>},
    {"load_native", lua_safe<mox::plugins::luaF_load_native>},
    {"mox_info", lua_safe<luaF_mox_info>},
    {"log_warning", lua_safe<luaF_log_at<vldhook::Logging::LT_WARN>>},
    {"log_error", lua_safe<luaF_log_at<vldhook::Logging::LT_ERROR>>},
    {"pcall", lf::luaF_mox_pcall},
    {"xpcall", lf::luaF_mox_xpcall},
    {nullptr, nullptr}};

void set_global_function(lua_State* L, const char* name, lua_CFunction function) {
  lua_pushcfunction(L, function);
  lua_setfield(L, LUA_GLOBALSINDEX, name);
}

// Adds a new table holding `functions` to the table on top of the stack, under `name`.
void add_subtable(lua_State* L, const char* name, const luaL_Reg* functions) {
  lua_newtable(L);
  luaL_register(L, nullptr, functions);
  lua_setfield(L, -2, name);
}

// mox.scriptdata.identify(data): {is32bit = layout}. A value without bytes (neither string nor
// number) is an empty buffer, which is never of the 64-bit layout.
int luaF_scriptdata_identify(lua_State* L) {
  size_t length = 0;
  const char* data = lua_tolstring(L, 1, &length);
  const bool is32bit =
      scriptdata::determine_is_32bit(data ? length : 0, reinterpret_cast<const uint8_t*>(data));
  lua_newtable(L);
  lua_pushboolean(L, is32bit);
  lua_setfield(L, -2, "is32bit");
  return 1;
}

// mox.scriptdata.recode(data, options): the document parsed and written again, in the 32-bit
// layout when options.is32bit is truthy, else the 64-bit one. A malformed document is a Lua
// error: the parser's exception must not unwind through the host's Lua frames.
int luaF_scriptdata_recode(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) luaL_typerror(L, 1, "string");
  if (!lua_istable(L, 2))
    return luaL_error(L, "Second argument to mox.scriptdata.recode must be a table");
  lua_getfield(L, 2, "is32bit");
  const bool is32bit = lua_toboolean(L, -1);
  lua_pop(L, 1);
  size_t length = 0;
  const char* data = lua_tolstring(L, 1, &length);
  std::string recoded;
  bool malformed = false;
  try {
    scriptdata::ScriptData document(length, reinterpret_cast<const uint8_t*>(data));
    recoded = document.GetRoot()->Serialise(is32bit);
  } catch (const scriptdata::format_error&) {
    malformed = true;
  }
  // Raised outside the handler, which must not be left by a Lua error.
  if (malformed)
    return luaL_error(L, "mox.scriptdata.recode: the data is not a valid scriptdata document");
  lua_pushlstring(L, recoded.data(), recoded.size());
  return 1;
}

const luaL_Reg kScriptDataFunctions[] = {
    {"identify", lua_safe<luaF_scriptdata_identify>},
    {"recode", lua_safe<luaF_scriptdata_recode>},
    {nullptr, nullptr}};

// Adds mox.scriptdata to the table on top of the stack (mox); the stack is left as it was.
void load_scriptdata_library(lua_State* L) { add_subtable(L, "scriptdata", kScriptDataFunctions); }

void register_globals(lua_State* L) {
  set_global_function(L, "log", lua_safe<luaF_print>);
  set_global_function(L, "pcall", lua_safe<lf::luaF_pcall>);
  set_global_function(L, "dofile", lua_safe<lf::luaF_dofile>);
  set_global_function(L, "unzip", lua_safe<luaF_unzip>);
  set_global_function(L, "dohttpreq", lua_safe<luaF_dohttpreq>);
}

void register_tables(lua_State* L) {
  luaL_openlib(L, "console", kConsoleFunctions, 0);
  lua_pop(L, 1);
  luaL_openlib(L, "file", kFileFunctions, 0);
  lua_pop(L, 1);
  luaL_openlib(L, "mox", kMoxFunctions, 0);
  // Sub-tables of mox, in this order: scriptdata, vm, asset_db, async_io, wren_io.
  load_scriptdata_library(L);
  add_subtable(L, "vm", kVmFunctions);
  load_lua_asset_db(L);
  load_lua_async_io(L);
  vldhook::tweaker::lua_io::register_lua_functions(L);
  lua_pop(L, 1);
  XAudio::Register(L);
  mox::plugins::AddPluginsToNewState(L);
}

void run_entry_script(lua_State* L) {
  if (luaL_loadfilex(L, "mods/base/base.lua", nullptr) != 0) {
    log_error_on_top(L);
    lua_pop(L, 1);
    return;
  }
  // Through the loader's lua_call, so the entry script runs under the lua_call detour.
  lua_call(L, 0, 0);
}

}  // namespace

namespace {
// The registry key under which each engine state keeps its own address for its coroutines.
const char kOwningStateKey = 0;
}  // namespace

void add_active_state(lua_State* L) {
  activeStates.push_back(L);
  stateGenerations[L] = ++lastGeneration;
}

lua_State* owning_state(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kOwningStateKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* owner = static_cast<lua_State*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return owner ? owner : L;
}

void remove_active_state(lua_State* L) {
  activeStates.erase(std::remove(activeStates.begin(), activeStates.end(), L), activeStates.end());
  stateGenerations.erase(L);
}

const std::vector<lua_State*>& GetActiveStates() { return activeStates; }

bool on_game_thread() { return gameThread.load() == std::this_thread::get_id(); }

bool check_active_state(void* state) {
  return std::find(activeStates.begin(), activeStates.end(), state) != activeStates.end();
}

uint64_t state_generation(lua_State* L) {
  const auto found = stateGenerations.find(L);
  return found == stateGenerations.end() ? 0 : found->second;
}

bool check_active_state(void* state, uint64_t generation) {
  // Every live state, and only those, has its number here.
  const auto found = stateGenerations.find(state);
  return found != stateGenerations.end() && found->second == generation;
}

}  // namespace vldhook

namespace mox::lua_functions {

void initiate_lua(lua_State* L) {
  vldhook::gameThread = std::this_thread::get_id();
  // The plugin list is walked below, and base.lua may reach Wren: a plugin load from Wren
  // waits for the next frame.
  mox::plugins::DeferredLoadScope bootstrap("called during the set-up of a Lua state");
  vldhook::add_active_state(L);
  lua_pushlightuserdata(L, const_cast<char*>(&vldhook::kOwningStateKey));
  lua_pushlightuserdata(L, L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  vldhook::register_globals(L);
  vldhook::register_tables(L);
  log::log("Initiating Hook", log::MessageType::Log);
  vldhook::run_entry_script(L);
}

void update(lua_State* L) {
  vldhook::gameThread = std::this_thread::get_id();
  if (vldhook::updates == 0) log::log("Checking for updates", log::MessageType::Log);
  mox::plugins::RunDeferredLoads();
  // Background results wait in their queues until the third frame.
  if (vldhook::updates > 1) vldhook::EventQueueMaster::GetSingleton()->ProcessEvents();
  mox::plugins::UpdatePlugins(L);
  ++vldhook::updates;
}

void close(lua_State* L) { vldhook::remove_active_state(L); }

}  // namespace mox::lua_functions
