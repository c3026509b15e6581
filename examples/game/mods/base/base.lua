-- A minimal stand-in for the mod framework's entry script: it shows what a mod sees.
if log then
  log("base mod: loaded in a new Lua state")
  if mox and mox.mox_info then
    local info = mox.mox_info()
    log("base mod: running on", info.platform, info.arch)
  end
end
