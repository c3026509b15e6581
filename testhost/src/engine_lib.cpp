// The Engine table's functions: quitting, extra states, XML parsing, deliberate crashes,
// native add-ons and the frame number. Each one checks its arguments and raises Lua errors.
#include "engine_lib.h"

#include <dlfcn.h>

#include <chrono>
#include <exception>
#include <thread>

#include <string>
#include <vector>

#include "application.h"
#include "archive.h"
#include "asset_db.h"
#include "crash.h"
#include "idstring.h"
#include "image_parser.h"
#include "loader_threads.h"
#include "loading_tracker.h"
#include "native_library.h"
#include "script_runner.h"
#include "state_table.h"
#include "util/idstring_hash.h"
#include "xmlparse.h"

namespace engine {

namespace {

// Loader threads are real threads; past this a script asks for more than any engine runs.
constexpr lua_Integer kMaxLoaderThreads = 256;

Application& application(lua_State* L) {
  Application* current = Application::current();
  if (current == nullptr) luaL_error(L, "the engine is not running");
  return *current;
}

std::string check_string(lua_State* L, int index) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return std::string(text, length);
}

lua_State* check_state(lua_State* L, int index) {
  const lua_Integer id = luaL_checkinteger(L, index);
  lua_State* state = application(L).states().find(static_cast<int>(id));
  if (state == nullptr) luaL_error(L, "no Lua state with id %d", static_cast<int>(id));
  return state;
}

// Sets the tracker words for the asset whose name and extension are at `index` and `index + 1`.
void track_asset(lua_State* L, int index) {
  size_t name_length = 0, ext_length = 0;
  const char* name = luaL_checklstring(L, index, &name_length);
  const char* ext = luaL_checklstring(L, index + 1, &ext_length);
  dsl::LoadingTracker::track(name, name_length, ext, ext_length);
}

int engine_quit(lua_State* L) {
  const lua_Integer code = luaL_optinteger(L, 1, 0);
  application(L).request_quit(static_cast<int>(code));
  return 0;
}

int engine_new_state(lua_State* L) {
  const int id = application(L).states().open();
  if (id == 0) return luaL_error(L, "the VM refused a new Lua state");
  lua_pushinteger(L, id);
  return 1;
}

// With "loader" as the second argument the state is closed through the lua_close that the
// process exports (the loader's entry point, as a native plugin would reach it).
int engine_close_state(lua_State* L) {
  lua_State* state = check_state(L, 1);
  if (state == L) return luaL_error(L, "a Lua state cannot close itself");
  const int id = static_cast<int>(lua_tointeger(L, 1));
  if (lua_isnoneornil(L, 2)) {
    application(L).states().close(id);
    return 0;
  }
  const std::string how = check_string(L, 2);
  if (how != "loader") return luaL_error(L, "unknown way to close a state: '%s'", how.c_str());
  using CloseFunction = void (*)(lua_State*);
  const auto exported = reinterpret_cast<CloseFunction>(dlsym(RTLD_DEFAULT, "lua_close"));
  if (exported == nullptr) return luaL_error(L, "this process exports no lua_close");
  exported(application(L).states().release(id));
  return 0;
}

// Runs the chunk in the target state and copies its results out as text before dropping them,
// so nothing of one state's stack outlives the call in another.
int engine_eval(lua_State* L) {
  lua_State* target = check_state(L, 1);
  const std::string code = check_string(L, 2);
  const int base = lua_gettop(target);
  std::vector<std::string> results;
  ScriptError error = run_chunk(target, code, "=Engine.eval");
  for (int index = base + 1; !error && index <= lua_gettop(target); ++index) {
    error = to_display_text(target, index, results.emplace_back());
  }
  lua_settop(target, base);
  if (error) {
    lua_pushboolean(L, 0);
    lua_pushlstring(L, error->data(), error->size());
    return 2;
  }
  lua_pushboolean(L, 1);
  luaL_checkstack(L, static_cast<int>(results.size()), "too many results");
  for (const std::string& text : results) lua_pushlstring(L, text.data(), text.size());
  return 1 + static_cast<int>(results.size());
}

// Returns the text the parser received and the name of the root element it read (nil if none).
int engine_parse_xml(lua_State* L) {
  track_asset(L, 1);
  size_t text_length = 0;
  const char* text = luaL_checklstring(L, 3, &text_length);
  dsl::Node node;
  const unsigned long length = text_length;
  dsl::xmlparse::node_from_xml(node, text, length);
  const std::optional<std::string> received = dsl::xmlparse::take_received_text();
  if (received) {
    lua_pushlstring(L, received->data(), received->size());
  } else {
    lua_pushnil(L);
  }
  if (node.name.empty()) {
    lua_pushnil(L);
  } else {
    lua_pushlstring(L, node.name.data(), node.name.size());
  }
  return 2;
}

// Calls the function at `index` (if any) on this thread until `work` is finished; its first
// error stops the calls and is returned.
template <typename Work>
std::string call_while_running(lua_State* L, int index, const Work& work) {
  while (!work.finished()) {
    if (lua_isnoneornil(L, index)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    lua_pushvalue(L, index);
    if (lua_pcall(L, 0, 0, 0) != 0) {
      std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error without text";
      lua_pop(L, 1);
      return error;
    }
  }
  return {};
}

// Engine.parse_xml_threads(threads, count, name, ext, text [, while_running]): calls that
// reached the parser, calls whose parser received another text than `text`, and a table of
// each text received -> times. Odd parses load the asset name .. "/odd".
int engine_parse_xml_threads(lua_State* L) {
  const lua_Integer threads = luaL_checkinteger(L, 1);
  const lua_Integer count = luaL_checkinteger(L, 2);
  luaL_argcheck(L, threads >= 1 && threads <= kMaxLoaderThreads, 1, "thread count out of range");
  luaL_argcheck(L, count >= 0, 2, "negative parse count");
  const std::string name = check_string(L, 3);
  const std::string ext = check_string(L, 4);
  const std::string text = check_string(L, 5);
  if (!lua_isnoneornil(L, 6)) luaL_checktype(L, 6, LUA_TFUNCTION);
  const std::string odd = name + "/odd";
  const std::uint64_t names[2] = {vldhook::idstring_hash(name.data(), name.size()),
                                  vldhook::idstring_hash(odd.data(), odd.size())};
  ParallelParseResult result;
  std::string error;
  {
    ParallelParses parses(static_cast<int>(threads), static_cast<int>(count), text, names,
                          vldhook::idstring_hash(ext.data(), ext.size()));
    error = call_while_running(L, 6, parses);
    result = parses.wait();
  }
  if (!error.empty()) return luaL_error(L, "%s", error.c_str());
  lua_pushnumber(L, static_cast<lua_Number>(result.calls_reached));
  lua_pushnumber(L, static_cast<lua_Number>(result.mismatched));
  lua_newtable(L);
  for (const auto& [received, times] : result.received) {
    lua_pushlstring(L, received.data(), received.size());
    lua_pushnumber(L, static_cast<lua_Number>(times));
    lua_settable(L, -3);
  }
  return 3;
}

int engine_parser_calls(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(dsl::xmlparse::calls_reached()));
  return 1;
}

int engine_crash(lua_State* L) {
  const std::string kind = check_string(L, 1);
  if (!crash(kind)) return luaL_error(L, "unknown crash kind '%s'", kind.c_str());
  return 0;
}

int engine_native(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  const char* symbol = luaL_checkstring(L, 2);
  std::string error;
  lua_CFunction function = load_native_function(path, symbol, error);
  if (function == nullptr) return luaL_error(L, "%s", error.c_str());
  lua_pushcfunction(L, function);
  return 1;
}

// The names every dsl::Archive of this process was constructed with, copied from the engine's
// own strings.
int engine_archive_names(lua_State* L) {
  const std::vector<std::string> names = dsl::Archive::constructed_names();
  lua_createtable(L, static_cast<int>(names.size()), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    lua_pushlstring(L, names[i].data(), names[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

// Engine.load_texture(ext, name): width, height, BGRA bytes, mip levels, slices, sRGB and the
// parser's name. Any failure of the load is a Lua error, raised outside the handler.
int engine_load_texture(lua_State* L) {
  const std::uint64_t ext = check_idstring(L, 1);
  const std::uint64_t name = check_idstring(L, 2);
  Texture texture;
  std::string failure;
  try {
    dsl::Archive archive = open_asset(1, ext, name);
    if (!archive.is_open()) throw std::runtime_error("texture not found");
    texture = load_texture(std::move(archive));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "exception of a foreign runtime";
  }
  if (!failure.empty()) return luaL_error(L, "texture load failed: %s", failure.c_str());
  lua_pushinteger(L, texture.width);
  lua_pushinteger(L, texture.height);
  lua_pushlstring(L, texture.pixels.data(), texture.pixels.size());
  lua_pushinteger(L, texture.mips);
  lua_pushinteger(L, texture.slices);
  lua_pushboolean(L, texture.srgb);
  lua_pushlstring(L, texture.parser.data(), texture.parser.size());
  return 7;
}

// Engine.open_threads(threads, count, ext, name [, while_running]): opens that succeeded, a
// table of each content read -> times, and opens that failed with an exception.
int engine_open_threads(lua_State* L) {
  const lua_Integer threads = luaL_checkinteger(L, 1);
  const lua_Integer count = luaL_checkinteger(L, 2);
  luaL_argcheck(L, threads >= 1 && threads <= kMaxLoaderThreads, 1, "thread count out of range");
  luaL_argcheck(L, count >= 0, 2, "negative open count");
  const std::uint64_t ext = check_idstring(L, 3);
  const std::uint64_t name = check_idstring(L, 4);
  if (!lua_isnoneornil(L, 5)) luaL_checktype(L, 5, LUA_TFUNCTION);
  ParallelOpenResult result;
  std::string error;
  {
    ParallelOpens opens(static_cast<int>(threads), static_cast<int>(count), ext, name);
    error = call_while_running(L, 5, opens);
    result = opens.wait();
  }
  if (!error.empty()) return luaL_error(L, "%s", error.c_str());
  lua_pushnumber(L, static_cast<lua_Number>(result.opened));
  lua_newtable(L);
  for (const auto& [content, times] : result.contents) {
    lua_pushlstring(L, content.data(), content.size());
    lua_pushnumber(L, static_cast<lua_Number>(times));
    lua_settable(L, -3);
  }
  lua_pushnumber(L, static_cast<lua_Number>(result.failed));
  lua_pushnumber(L, result.seconds);
  return 4;
}

int engine_frame(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(application(L).frame()));
  return 1;
}

int engine_stack_top(lua_State* L) {
  lua_pushinteger(L, application(L).update_stack_top());
  return 1;
}

const luaL_Reg kEngineFunctions[] = {
    {"quit", engine_quit},
    {"new_state", engine_new_state},
    {"close_state", engine_close_state},
    {"eval", engine_eval},
    {"parse_xml", engine_parse_xml},
    {"parse_xml_threads", engine_parse_xml_threads},
    {"parser_calls", engine_parser_calls},
    {"crash", engine_crash},
    {"native", engine_native},
    {"frame", engine_frame},
    {"stack_top", engine_stack_top},
    {"archive_names", engine_archive_names},
    {"load_texture", engine_load_texture},
    {"open_threads", engine_open_threads},
    {nullptr, nullptr},
};

}  // namespace

void open_engine_lib(lua_State* L) {
  luaL_register(L, "Engine", kEngineFunctions);
  lua_pop(L, 1);
}

}  // namespace engine
