-- The demo game's engine script, run by the stand-in game after the loader and the mods have
-- set up its Lua state. It does what the real engine does on its own: it parses a settings
-- file (which Wren mods may tweak), and later opens assets that mods may have replaced.
-- Frames run at about 60 per second, so that a sound a mod plays has time to be heard.
local ffi = require("ffi")
ffi.cdef("int usleep(unsigned int usec);")

local function say(...) print("engine: " .. string.format(...)) end

local settings = Engine.parse_xml("settings/demo", "xml", "<settings><volume value='7'/></settings>")
say("settings/demo as the parser received it: %s", (settings:gsub("%s+$", "")))

local function show_assets()
  local motd = DB:open("txt", "strings/motd") or "(missing)"
  say("strings/motd.txt reads: %s", (motd:gsub("%s+$", "")))
  local width, height, _, _, _, _, parser = Engine.load_texture("texture", "ui/logo")
  say("ui/logo.texture is %dx%d pixels, decoded by the %s parser", width, height, parser)
  local rules = DB:open("scriptdata", "settings/rules")
  if rules then
    local layout = mox.scriptdata.identify(rules).is32bit and "32-bit" or "64-bit"
    say("settings/rules.scriptdata is a %s document of %d bytes", layout, #rules)
  else
    say("settings/rules.scriptdata is missing")
  end
end

-- Background work of the mods (downloads, file IO, hashes) finishes during these frames.
function engine_update(frame)
  if frame == 10 then show_assets() end
  ffi.C.usleep(16000)
end
