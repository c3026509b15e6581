// dsl::LuaInterface: creation and release of an engine Lua state.
#include "lua_interface.h"

#include <cstddef>
#include <type_traits>

#include "asset_db.h"
#include "engine_lib.h"
#include "idstring.h"

namespace dsl {

LuaInterface::~LuaInterface() {
  // The engine's own release, bound inside the executable: the loader never sees it.
  if (state_ != nullptr) lua_close(state_);
}

lua_State* LuaInterface::newstate(bool open_libraries, bool jit, Allocation allocation) {
  static_assert(std::is_standard_layout_v<LuaInterface> && offsetof(LuaInterface, state_) == 0,
                "the loader reads the new state from the interface's first word");
  static_cast<void>(allocation);
  if (state_ != nullptr) return state_;
  lua_State* L = luaL_newstate();
  if (L == nullptr) return nullptr;
  if (open_libraries) luaL_openlibs(L);
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | (jit ? LUAJIT_MODE_ON : LUAJIT_MODE_OFF));
  engine::open_engine_lib(L);
  engine::open_idstring_lib(L);
  engine::open_db_lib(L);
  state_ = L;
  return L;
}

}  // namespace dsl
