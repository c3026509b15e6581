// Publishes Wren objects to Lua, which calls them through mox.wren_io.invoke.
class LuaInterface {
  foreign static register_object(lua_func_name, obj)
}
