-- retexture: replaces two of the game's assets with files of this mod: the message of the day
-- (strings/motd.txt) with a text file, and the logo texture (ui/logo.texture) with a PNG image,
-- which the loader decodes wherever the engine expects a texture.
local mod = ...
DB:create_entry(Idstring("txt"), Idstring("strings/motd"), mod.path .. "/motd.txt")
DB:create_entry(Idstring("texture"), Idstring("ui/logo"), mod.path .. "/logo.png")
mod.log("strings/motd.txt and ui/logo.texture now come from " .. mod.path)
