-- louder's Lua part: says what its Wren part will do, with the volume from the player's
-- settings (mods/settings/louder.txt), which both parts read the same.
local mod = ...
mod.log("turns the music up to " .. mod.settings.volume .. " (mods/settings/louder.txt)")
