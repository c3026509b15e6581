-- journal: counts the game's starts in runs.txt with asynchronous reads and writes, then hashes
-- its own folder on a background thread, and notes the headline of each start, which it gets
-- through the API of news, a mod it depends on. Each step starts in the callback of the one
-- before, because background work may finish in any order.
local mod = ...
local news = mod.require("news")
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
    news.when_read(function(headline, why)
      mod.log("start " .. runs .. (headline and (" brought the news: " .. headline)
                                             or (" brought no news: " .. why)))
    end)
    file.DirectoryHash(mod.path, function(digest, path, why)
      mod.log(digest and ("digest of " .. path .. ": " .. digest) or ("cannot hash: " .. why))
    end)
  end)
end)
