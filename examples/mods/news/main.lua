-- news: downloads the news from the server named in url.txt (the demo writes it), reports the
-- download's progress, and keeps the text in news.txt. It offers the headline to the mods that
-- depend on it (see journal).
local mod = ...

-- The API: mod.require("news").when_read(fn), in a mod that depends on news, calls
-- fn(headline) once the news has arrived, or fn(nil, why) when there is none; at once if that
-- is already settled.
local waiting, headline, why_none = {}, nil, nil
local function settle(line, why)
  headline, why_none = line, why
  for _, fn in ipairs(waiting) do fn(line, why) end
  waiting = nil
end
function mod.api.when_read(fn)
  if waiting then table.insert(waiting, fn) else fn(headline, why_none) end
end

local input = io.open(mod.path .. "/url.txt")
if not input then
  mod.warn("no news server: url.txt is missing")
  settle(nil, "no news server")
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
    mod.warn("download " .. id .. " failed: status " .. status.statusCode .. " " .. (status.error or ""))
    settle(nil, "the download failed")
    return
  end
  mod.log("download " .. id .. " done, " .. #body .. " bytes: " .. body:match("^[^\n]*"))
  settle(body:match("^[^\n]*"))
  mox.async_io.write(mod.path .. "/news.txt", body, function() end)
end

dohttpreq(url, done, progress)
