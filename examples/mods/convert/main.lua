-- convert: ships the game rules as a scriptdata document in the 32-bit layout (rules32.scriptdata),
-- which the 64-bit game cannot read. It recodes the document into the 64-bit layout and
-- registers the result as the game's settings/rules.scriptdata.
local mod = ...
local input = assert(io.open(mod.path .. "/rules32.scriptdata", "rb"))
local document = input:read("*a")
input:close()

if mox.scriptdata.identify(document).is32bit then
  document = mox.scriptdata.recode(document, {})   -- an empty options table: 64-bit
end
local converted = mod.path .. "/rules64.scriptdata"
local output = assert(io.open(converted, "wb"))
output:write(document)
output:close()
DB:create_entry(Idstring("scriptdata"), Idstring("settings/rules"), converted)
mod.log("settings/rules.scriptdata is now the 64-bit " .. converted .. " (" .. #document .. " bytes)")
