-- native: loads the example plugin (examples/plugin, built against the installed plugin SDK)
-- and calls the function it adds to Lua.
local mod = ...
local plugin = mod.path .. "/example_plugin.so"
if not file.FileExists(plugin) then
  mod.log("example_plugin.so is not there; build examples/plugin and copy it here")
  return
end
local ok, version = mox.load_native(plugin)
mod.log("loaded " .. tostring(version) .. ", which says: " .. example.greet("native mod"))
