-- Check helpers for engine scripts of the end-to-end tests. A failed check names itself on
-- standard error; T.done() marks that the script ran to its end, T.finish() also quits.
local T = {}
local failures = 0

local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function T.check(name, ok, detail)
  if not ok then
    failures = failures + 1
    io.stderr:write("CHECK FAILED: " .. name .. (detail and (": " .. detail) or "") .. "\n")
  end
  return ok
end

function T.eq(name, got, want)
  return T.check(name, got == want, "got " .. show(got) .. ", want " .. show(want))
end

function T.match(name, text, pattern)
  return T.check(name, type(text) == "string" and text:find(pattern) ~= nil,
                 "got " .. show(text) .. ", pattern " .. show(pattern))
end

function T.done()
  io.stderr:write("CHECKS DONE " .. failures .. "\n")
  io.stderr:flush()
end

-- The usual end of a test's run: the checks are done and the game quits with status 0.
function T.finish()
  T.done()
  Engine.quit(0)
end

return T
