-- The example mod framework's entry script. The loader runs it in every Lua state the engine
-- creates; it finds the mods under mods/, puts them in load order and runs each one's Lua
-- entry file, so that one broken mod is reported and the others still load.
--
-- A mod is a folder mods/<id>/ with a file mod.txt (see docs/mods.md):
--
--   name: Hello
--   version: 1.0
--   depends: journal >= 1.0, sound
--   after: news
--   conflicts: oldhello
--
-- Mods load after the mods they depend on (and after those they name in after:, when those
-- load); otherwise in the order of their folder names. mods/disabled.txt switches mods off.

BaseMod = {
  version = "1.0",
  mods = {},      -- the mods that loaded, in load order
  by_id = {},     -- id -> mod, for the same mods
}

-- Errors that the loader catches while forced protected calls are on (the next line) end up
-- here instead of ending the game. A real framework would show them on screen.
function NotifyErrorOverlay(message)
  log("[error overlay] " .. tostring(message))
end
mox.forcepcalls(true)

-- The values as text, separated by blanks.
local function joined(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring(select(i, ...)) end
  return table.concat(parts, " ")
end

local function say(...)
  log("[base] " .. joined(...))
end

-- Every problem the framework reports (a mod left out or failing, a line it cannot read) goes
-- through here, so that it is written at the loader's warning level and tools can count it.
local function warn(...)
  log("[base] " .. joined(...))
end

local function trim(text)
  return (text:gsub("^%s+", ""):gsub("%s+$", ""))
end

-- mod.txt: one "key: value" per line; blank lines and lines starting with # are skipped.
-- Metadata is small: a bigger file is a mistake, and reading it would stall the game's start.
local MAX_METADATA_BYTES = 64 * 1024

-- The entries of depends:, after: and conflicts: that the order needs, by mod id: lists of
-- {id = ..., constraints = {{operator, version}, ...}}, and the first entry that could not be
-- read. Kept out of the mod's own table, which is the mod's to use.
local rules = {}

local OPERATORS = {[">="] = true, [">"] = true, ["<="] = true, ["<"] = true, ["="] = true}

-- One comma-separated entry, "updater >= 1.2 < 2": an id, then any number of constraints,
-- each an operator and a version (blanks between them optional). nil when it is none.
local function parse_entry(text)
  local id, rest = text:match("^([^%s<>=]+)%s*(.-)$")
  if not id then return nil end
  local entry = {id = id, constraints = {}}
  while rest ~= "" do
    local operator, version, more = rest:match("^([<>=]=?)%s*([^%s<>=]+)%s*(.-)$")
    if not operator or not OPERATORS[operator] then return nil end
    table.insert(entry.constraints, {operator, version})
    rest = more
  end
  return entry
end

-- Versions compare part by part (split at dots): numerically where both parts are numbers, so
-- 1.10 comes after 1.9, otherwise as text; a missing part counts as 0, so 1.2 = 1.2.0.
-- Numbers compare by their digits, so no length of version loses precision.
local function compare_parts(a, b)
  if a:match("^%d+$") and b:match("^%d+$") then
    a, b = a:match("^0*(.-)$"), b:match("^0*(.-)$")
    if #a ~= #b then return #a < #b and -1 or 1 end
  end
  if a == b then return 0 end
  return a < b and -1 or 1
end

local function compare_versions(a, b)
  local x, y = {}, {}
  for part in (a .. "."):gmatch("([^.]*)%.") do table.insert(x, part) end
  for part in (b .. "."):gmatch("([^.]*)%.") do table.insert(y, part) end
  for i = 1, math.max(#x, #y) do
    local order = compare_parts(x[i] or "0", y[i] or "0")
    if order ~= 0 then return order end
  end
  return 0
end

local HOLDS = {
  [">="] = function(order) return order >= 0 end,
  [">"] = function(order) return order > 0 end,
  ["<="] = function(order) return order <= 0 end,
  ["<"] = function(order) return order < 0 end,
  ["="] = function(order) return order == 0 end,
}

-- Whether a mod of `version` meets every constraint; a mod without a version meets none.
local function satisfies(version, constraints)
  if #constraints == 0 then return true end
  if version == "" then return false end
  for _, constraint in ipairs(constraints) do
    if not HOLDS[constraint[1]](compare_versions(version, constraint[2])) then return false end
  end
  return true
end

-- "'updater' >= 1.2 < 2", for messages.
local function entry_text(entry)
  local parts = {"'" .. entry.id .. "'"}
  for _, constraint in ipairs(entry.constraints) do
    table.insert(parts, constraint[1] .. " " .. constraint[2])
  end
  return table.concat(parts, " ")
end

-- The entries of one depends:, after: or conflicts: line into `rule`; the first one that cannot
-- be read is kept as the mod's problem, which keeps it out (loading it without the
-- dependency it meant, or without its conflict, could break the game).
local function read_entries(rule, meta, key, value, where)
  for text in value:gmatch("[^,]+") do
    text = trim(text)
    if text ~= "" then
      local entry = parse_entry(text)
      if key == "after" and entry and #entry.constraints > 0 then entry = nil end
      if not entry then
        rule.problem = rule.problem or (where .. ": cannot read '" .. text .. "' in " .. key
            .. ": (" .. (key == "after" and "expected a mod id"
                         or "expected a mod id, optionally followed by constraints such as >= 1.2")
            .. ")")
      else
        table.insert(rule[key], entry)
        if key == "depends" then table.insert(meta.depends, entry.id) end
      end
    end
  end
end

local function read_metadata(id)
  local path = "mods/" .. id .. "/mod.txt"
  -- Through the loader's reader, which refuses a named pipe or a device rather than wait on it,
  -- and a file over the size limit before reading any of it.
  local text, reason = file.ReadFile(path, MAX_METADATA_BYTES)
  if not text then
    -- A folder without a mod.txt is simply not a mod; anything else there is a broken one.
    if SystemFS:exists(path) then
      warn("mod '" .. id .. "' is not loaded: " .. path .. ": " .. reason)
    end
    return nil
  end
  -- The folder is the id: two mods can never claim the same one.
  local meta = {id = id, name = id, version = "", depends = {}, lua = "main.lua"}
  local rule = {depends = {}, after = {}, conflicts = {}}
  rules[id] = rule
  local number = 0
  for line in (text .. "\n"):gmatch("(.-)\n") do
    number = number + 1
    line = trim(line)
    if line ~= "" and line:sub(1, 1) ~= "#" then
      local key, value = line:match("^([%w_]+)%s*:%s*(.-)$")
      if not key then
        warn(path .. ":" .. number .. ": not a 'key: value' line, ignored")
      elseif key == "depends" or key == "after" or key == "conflicts" then
        read_entries(rule, meta, key, value, path .. ":" .. number)
      elseif key == "id" then
        if value ~= id then
          warn(path .. ":" .. number .. ": 'id: " .. value
              .. "' ignored, the mod's id is its folder name '" .. id .. "'")
        end
      else
        meta[key] = value
      end
    end
  end
  return meta
end

-- mods/disabled.txt: the mods the player switched off, one id a line (# comments and blank
-- lines skipped), as id -> line number. It lies outside every mod's folder, so updating a mod
-- keeps it switched off. Bounded like mod.txt, but with room for thousands of ids.
local MAX_DISABLED_BYTES = 1024 * 1024

local function read_disabled()
  local path = "mods/disabled.txt"
  local disabled = {}
  local text, reason = file.ReadFile(path, MAX_DISABLED_BYTES)
  if not text then
    if SystemFS:exists(path) then warn(path .. ": " .. reason .. ", so no mod is disabled") end
    return disabled
  end
  local number = 0
  for line in (text .. "\n"):gmatch("(.-)\n") do
    number = number + 1
    line = trim(line)
    if line ~= "" and line:sub(1, 1) ~= "#" then disabled[line] = disabled[line] or number end
  end
  return disabled
end

-- Every folder of mods/ that has a mod.txt: the enabled ones read (id -> mod), the disabled
-- ones unread (id -> true), and all their ids, sorted so the order never depends on the order
-- in which the system lists the folders.
local function find_mods()
  local disabled = read_disabled()
  local found, off, ids = {}, {}, {}
  for _, id in ipairs(file.GetDirectories("mods")) do
    if id ~= "base" then
      if disabled[id] then
        if SystemFS:exists("mods/" .. id .. "/mod.txt") then
          off[id] = true
          table.insert(ids, id)
        end
      else
        local meta = read_metadata(id)
        if meta then
          found[id] = meta
          table.insert(ids, id)
        end
      end
    end
  end
  table.sort(ids)
  local unknown = {}
  for id in pairs(disabled) do
    if not off[id] then table.insert(unknown, id) end
  end
  table.sort(unknown, function(a, b) return disabled[a] < disabled[b] end)
  for _, id in ipairs(unknown) do
    say("mods/disabled.txt:" .. disabled[id] .. ": '" .. id .. "' "
        .. (id == "base" and "is the framework itself, which always loads" or "is not installed"))
  end
  return found, off, ids
end

-- Why the mod `entry` names cannot serve as a dependency, or nil when it can.
local function unmet(entry, found, off)
  local other = found[entry.id]
  if not other then
    return "needs " .. entry_text(entry)
        .. (off[entry.id] and ", which is disabled" or ", which is not installed")
  end
  if satisfies(other.version, entry.constraints) then return nil end
  if other.version == "" then
    return "needs " .. entry_text(entry) .. ", but '" .. entry.id .. "' has no version"
  end
  return "needs " .. entry_text(entry) .. ", but " .. other.version .. " is installed"
end

-- A mod whose mod.txt could not be read in full, or that lists an installed and enabled mod
-- under conflicts:, is out from the start. The mod that declares the conflict is the one
-- that stays out: it knows about the other, which may not know about it.
local function refused_at_once(found, ids)
  local refused = {}
  for _, id in ipairs(ids) do
    local meta, rule = found[id], rules[id]
    if meta and rule.problem then refused[id] = rule.problem end
    for _, entry in ipairs(meta and rule.conflicts or {}) do
      local other = found[entry.id]
      if not refused[id] and other and entry.id ~= id
          and satisfies(other.version, entry.constraints) then
        refused[id] = id .. (meta.version ~= "" and " " .. meta.version or "")
            .. " conflicts with " .. entry_text(entry) .. ", and " .. entry.id
            .. (other.version ~= "" and " " .. other.version or "") .. " is installed"
      end
    end
  end
  return refused
end

-- Which mods can load. Depth-first: a mod needs everything it depends on. A missing, disabled
-- or unfitting dependency or a circle keeps the mods concerned out, with a reason. The walk
-- keeps its own stack (path, and at[depth] for the dependency each mod on it waits for), so a
-- chain of thousands of mods cannot overflow Lua's.
local function admit(found, off, ids)
  local state, refused = {}, refused_at_once(found, ids)
  local path, at = {}, {}
  -- Settles `id` at once (true: it loads, false: it is refused), or enters it: nil.
  local function reach(id)
    if state[id] == "done" then return not refused[id] end
    if state[id] == "visiting" then
      -- Every mod on the path from the first visit of this one on is part of the circle.
      local start = 1
      for i, other in ipairs(path) do
        if other == id then start = i end
      end
      local circle = {}
      for i = start, #path do table.insert(circle, path[i]) end
      table.insert(circle, id)
      local why = "mods depend on each other in a circle: " .. table.concat(circle, " -> ")
      for i = start, #path do refused[path[i]] = why end
      return false
    end
    state[id] = "visiting"
    table.insert(path, id)
    at[#path] = 0
    return nil
  end
  local function not_loaded(id, dependency)
    refused[id] = refused[id] or ("needs '" .. dependency .. "', which is not loaded")
  end
  local function visit(root)
    local result = reach(root)
    while #path > 0 do
      local depth = #path
      local id = path[depth]
      local depends = rules[id].depends
      -- The dependency this mod waited for has just been settled.
      if result == false then not_loaded(id, depends[at[depth]].id) end
      result = nil
      local entered = false
      while not refused[id] and at[depth] < #depends do
        at[depth] = at[depth] + 1
        local entry = depends[at[depth]]
        local why = unmet(entry, found, off)
        if why then
          refused[id] = refused[id] or why
        else
          local settled = reach(entry.id)
          if settled == nil then
            entered = true
            break
          elseif not settled then
            not_loaded(id, entry.id)
          end
        end
      end
      if not entered then
        table.remove(path)
        state[id] = "done"
        result = not refused[id]
      end
    end
  end
  for _, id in ipairs(ids) do
    if found[id] then visit(id) end
  end
  return refused
end

-- Whether `to` is reached from `from` along `edges` (id -> ids that load before it).
local function reaches(edges, from, to)
  local seen, stack = {[from] = true}, {from}
  while #stack > 0 do
    local id = table.remove(stack)
    if id == to then return true end
    for _, other in ipairs(edges[id]) do
      if not seen[other] then
        seen[other] = true
        table.insert(stack, other)
      end
    end
  end
  return false
end

-- The mods that load, in load order: depth-first in id order, each after what it depends on
-- and what it names in after:. An after: entry that would close a circle (with the mods'
-- dependencies and the after: entries accepted before it, taken in id order) is dropped with
-- one warning: it only asks for an order, so it never keeps a mod out.
local function load_order(found, ids, refused)
  local edges = {}
  for _, id in ipairs(ids) do
    if found[id] and not refused[id] then
      edges[id] = {}
      for i, other in ipairs(found[id].depends) do edges[id][i] = other end
    end
  end
  for _, id in ipairs(ids) do
    for _, entry in ipairs(edges[id] and rules[id].after or {}) do
      local other = entry.id
      if edges[other] then
        if other == id then
          warn("mod '" .. id .. "': 'after: " .. id .. "' is ignored, a mod cannot load after itself")
        elseif reaches(edges, other, id) then
          warn("mod '" .. id .. "': 'after: " .. other .. "' is ignored, as '" .. other
               .. "' already loads after '" .. id .. "'")
        else
          table.insert(edges[id], other)
        end
      end
    end
  end
  local order, entered = {}, {}
  for _, root in ipairs(ids) do
    if edges[root] and not entered[root] then
      local path, at = {root}, {0}
      entered[root] = true
      while #path > 0 do
        local depth = #path
        local before = edges[path[depth]]
        if at[depth] < #before then
          at[depth] = at[depth] + 1
          local other = before[at[depth]]
          if not entered[other] then
            entered[other] = true
            table.insert(path, other)
            at[depth + 1] = 0
          end
        else
          table.insert(order, found[table.remove(path)])
        end
      end
    end
  end
  return order
end

-- Runs one mod's Lua entry file with the mod's table as its argument (local mod = ...).
-- Errors of the file, when it compiles or while it runs, are caught here with file and line.
local function run_mod(meta)
  local path = "mods/" .. meta.id .. "/" .. meta.lua
  if not file.FileExists(path) then return true end   -- a mod may have only Wren code or assets
  local chunk, problem = mox.vm.loadfile(path)
  if not chunk then return false, problem end
  local ok, message = mox.xpcall(chunk, debug.traceback, meta)
  return ok, message
end

local function load_mods()
  local found, off, ids = find_mods()
  local refused = admit(found, off, ids)
  for _, id in ipairs(ids) do
    if off[id] then say("mod '" .. id .. "' is disabled") end
    if refused[id] then warn("mod '" .. id .. "' is not loaded: " .. refused[id]) end
  end
  local order = load_order(found, ids, refused)
  local failed = {}
  for _, meta in ipairs(order) do
    local blocked
    for _, dependency in ipairs(meta.depends) do
      if failed[dependency] then blocked = dependency end
    end
    meta.path = "mods/" .. meta.id
    function meta.log(...)
      log("[" .. meta.id .. "] " .. joined(...))
    end
    if blocked then
      failed[meta.id] = true
      warn("mod '" .. meta.id .. "' is not loaded: needs '" .. blocked .. "', which failed")
    else
      local ok, message = run_mod(meta)
      if ok then
        table.insert(BaseMod.mods, meta)
        BaseMod.by_id[meta.id] = meta
        say("loaded " .. meta.id .. (meta.version ~= "" and " " .. meta.version or ""))
      else
        failed[meta.id] = true
        warn("mod '" .. meta.id .. "' failed: " .. tostring(message))
      end
    end
  end
  local names = {}
  for _, meta in ipairs(BaseMod.mods) do table.insert(names, meta.id) end
  say(#names .. " mods loaded, in this order: " .. table.concat(names, ", "))
end

load_mods()
