-- retexture: replaces two of the game's assets with files of this mod: the message of the day
-- (strings/motd.txt) with a text file, and the logo texture (ui/logo.texture) with a PNG image,
-- which the loader decodes wherever the engine expects a texture. Through the framework's
-- mod.replace_asset, so that another mod replacing one of them too is named in the log.
local mod = ...
mod.replace_asset("txt", "strings/motd", "motd.txt")
mod.replace_asset("texture", "ui/logo", "logo.png")
mod.log("strings/motd.txt and ui/logo.texture now come from " .. mod.path)
