-- news: downloads the news from the server named in url.txt (the demo writes it), reports the
-- download's progress, and keeps the text in news.txt.
local mod = ...
local input = io.open(mod.path .. "/url.txt")
if not input then
  mod.log("no news server: url.txt is missing")
  return
end
local url = input:read("*l")
input:close()

local quarters = 0
local function progress(id, received, total)
  -- Only every quarter of the way, to keep the log short.
  local quarter = math.floor(4 * received / total)
  if quarter > quarters then
    quarters = quarter
    mod.log(string.format("download %d: %d of %d bytes", id, received, total))
  end
end

local function done(body, id, status)
  if not status.querySucceeded then
    mod.log("download " .. id .. " failed: status " .. status.statusCode .. " " .. (status.error or ""))
    return
  end
  mod.log("download " .. id .. " done, " .. #body .. " bytes: " .. body:match("^[^\n]*"))
  mox.async_io.write(mod.path .. "/news.txt", body, function() end)
end

dohttpreq(url, done, progress)
