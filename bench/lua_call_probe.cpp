// A native add-on for the lua_call benchmark (run_all.sh): loops lua_call over a Lua function.
// It links no Lua: the host exports only lua_loadx, so the entry points come as addresses from
// the environment (the host's own, from its symbol table, or the loader's exported lua_call), and
// the same library runs in the host alone and with the loader preloaded.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" {

struct lua_State;
using lua_call_fn = void (*)(lua_State*, int, int);
using lua_pushvalue_fn = void (*)(lua_State*, int);
using lua_pushboolean_fn = void (*)(lua_State*, int);

// call_loop(f): MOX_BENCH_CALLS times pushes f (stack slot 1) and calls it with no arguments
// and no results through the lua_call at MOX_BENCH_LUA_CALL (a hex address, or "exported": the
// lua_call the process exports, which is the loader's). lua_pushvalue and lua_pushboolean are
// at MOX_BENCH_LUA_PUSHVALUE and MOX_BENCH_LUA_PUSHBOOLEAN. Returns true when it ran, and no
// result when something was missing.
__attribute__((visibility("default"))) int call_loop(lua_State* L) {
  const char* call_text = std::getenv("MOX_BENCH_LUA_CALL");
  const char* push_text = std::getenv("MOX_BENCH_LUA_PUSHVALUE");
  const char* bool_text = std::getenv("MOX_BENCH_LUA_PUSHBOOLEAN");
  const char* count_text = std::getenv("MOX_BENCH_CALLS");
  if (call_text == nullptr || push_text == nullptr || bool_text == nullptr || count_text == nullptr)
    return 0;
  auto call = std::strcmp(call_text, "exported") == 0
                  ? reinterpret_cast<lua_call_fn>(dlsym(RTLD_DEFAULT, "lua_call"))
                  : reinterpret_cast<lua_call_fn>(std::strtoull(call_text, nullptr, 16));
  if (call == nullptr) return 0;
  auto push = reinterpret_cast<lua_pushvalue_fn>(std::strtoull(push_text, nullptr, 16));
  auto push_boolean = reinterpret_cast<lua_pushboolean_fn>(std::strtoull(bool_text, nullptr, 16));
  long count = std::strtol(count_text, nullptr, 10);
  for (long i = 0; i < count; ++i) {
    push(L, 1);
    call(L, 0, 0);
  }
  push_boolean(L, 1);
  return 1;
}

}  // extern "C"
