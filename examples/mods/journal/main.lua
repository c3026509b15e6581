-- journal: counts the game's starts in runs.txt with asynchronous reads and writes, then hashes
-- its own folder on a background thread. Each step starts in the callback of the one before,
-- because background work may finish in any order.
local mod = ...
local runs_file = mod.path .. "/runs.txt"

mox.async_io.read(runs_file, function(text)
  -- Before the first run there is no file: text is nil then.
  local runs = (tonumber(text or "") or 0) + 1
  mox.async_io.write(runs_file, tostring(runs), function(ok, reason)
    if not ok then
      mod.log("cannot save the run count: " .. reason)
      return
    end
    mod.log("this is start number " .. runs .. " of the game")
    file.DirectoryHash(mod.path, function(digest, path, why)
      mod.log(digest and ("digest of " .. path .. ": " .. digest) or ("cannot hash: " .. why))
    end)
  end)
end)
