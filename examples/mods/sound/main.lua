-- sound: plays chime.ogg through the loader's audio API once the game has started.
local mod = ...
if not mox.xaudio.setup() then
  mod.log("no audio device, so no sound")
  return
end
local chime = mox.xaudio.loadbuffer(mod.path .. "/chime.ogg")
local source = mox.xaudio.newsource()
source:setbuffer(chime)
source:play()
mod.log(string.format("playing chime.ogg: %.1f seconds at %d Hz", chime:getsamplecount() / chime:getsamplerate(),
                      chime:getsamplerate()))
