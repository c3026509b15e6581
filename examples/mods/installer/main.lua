-- installer: installs the mod package packages/greeting.zip into mods/, but only when the
-- package's digest is the one published beside it (greeting.zip.sha256). The new mod loads
-- from the next start of the game on.
local mod = ...
local package = mod.path .. "/packages/greeting.zip"

if file.DirectoryExists("mods/greeting") then
  mod.log("greeting is installed")
  return
end
local input = io.open(package .. ".sha256")
if not input then
  mod.log("no published digest for " .. package)
  return
end
local published = input:read("*l")
input:close()

-- The same digest that file.FileHash gives is published, so no other tool is needed.
file.FileHash(package, function(digest, path, why)
  if digest ~= published then
    mod.log("not installing " .. path .. ": its digest is " .. tostring(digest or why) ..
            ", the published one " .. published)
  elseif unzip(package, "mods") then
    mod.log("installed greeting from " .. path .. "; it loads from the next start")
  else
    mod.log("could not unpack " .. path .. " (the log's warnings say why)")
  end
end)
