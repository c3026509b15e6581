// A native add-on for the host's tests: it reaches the VM only through the one Lua API function
// the host exports, lua_loadx, as an add-on does when no loader is present.
#include <cstddef>
#include <cstring>

extern "C" {

struct lua_State;
using chunk_reader = const char* (*)(lua_State* L, void* data, std::size_t* size);
int lua_loadx(lua_State* L, chunk_reader reader, void* data, const char* name, const char* mode);

// Leaves a function compiled from "return 42" as its one result.
int probe_load_answer(lua_State* L);

}  // extern "C"

namespace {

// Hands the chunk over in one piece, then reports its end.
const char* read_once(lua_State*, void* data, std::size_t* size) {
  const char** chunk = static_cast<const char**>(data);
  const char* text = *chunk;
  *chunk = nullptr;
  if (text != nullptr) *size = std::strlen(text);
  return text;
}

}  // namespace

int probe_load_answer(lua_State* L) {
  const char* chunk = "return 42";
  return lua_loadx(L, read_once, &chunk, "=probe", "t") == 0 ? 1 : 0;
}
