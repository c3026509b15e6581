-- A small stand-in for the mod framework's entry script: it shows what a mod can do with the
-- loader's API in each engine Lua state.
log("base mod: loaded in a new Lua state")
local info = mox.mox_info()
log("base mod: running on", info.platform, info.arch)

-- Files of the game folder.
for _, name in ipairs(file.GetFiles("mods/base") or {}) do
  log("base mod: mods/base holds", name)
end
log("base mod: digest of this script", file.FileHash("mods/base/base.lua"))

-- Engine assets, straight out of the bundles.
local xml = mox.asset_db.read_file("settings/difficulty", "xml")
local doc = mox.parsexml(xml)
log("base mod: difficulty asset is <" .. doc.name .. "> with level", doc.params.level)
for _, language in ipairs({"english", "german"}) do
  log("base mod: menu text in " .. language .. ":",
      mox.asset_db.read_file("strings/menu", "strings", {language = language}))
end

-- Background work: the result arrives in a later frame, on the game thread.
file.DirectoryHash("mods", function(digest, path)
  log("base mod: background digest of " .. path .. " arrived:", digest)
end)

-- A mod error that is caught and logged instead of ending the game.
pcall(function() error("a deliberate mod error, caught by the loader's pcall") end)

-- The base mod's Wren side: an asset it supplies, and an object it publishes to Lua.
local hello = mox.asset_db.has_file("greetings/hello", "txt")
log("base mod: the bundles have greetings/hello.txt:", tostring(hello), "(Wren supplies it)")
if mox.wren_io then
  local ok, opens = pcall(mox.wren_io.invoke, "base", "greeter", nil, "opens")
  log("base mod: Wren's greeter was opened", ok and opens or "?", "times")
end
