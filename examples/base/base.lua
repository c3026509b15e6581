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
-- through here, so that it is written at the loader's warning level and tools can count it. A
-- tail call, so that the line names the framework's line that reported, not this one.
local function warn(...)
  return mox.log_warning("[base] " .. joined(...))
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
  local meta = {id = id, name = id, version = "", depends = {}, lua = "main.lua",
                declarations = {}}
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
      elseif key == "setting" then
        table.insert(meta.declarations, {line = number, text = value})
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

-- Settings. A mod declares each one in its mod.txt with a default and a line for the player,
--
--   setting: volume = 7 | Music volume, 0 to 10
--
-- and the player's values live in mods/settings/<id>.txt, "volume = 9", outside the mod's
-- folder so that installing a new version of the mod keeps them. base.wren's module
-- base/api/settings reads the same two files by the same rules: both sides must agree.
local SETTINGS_FOLDER = "mods/settings"
local MAX_SETTINGS_BYTES = 64 * 1024

-- `text` as a value of the type of `default`, or nil when it is none. Numbers are plain
-- decimals (12, -3, 0.25): no hexadecimal, exponents or "inf", which Wren reads otherwise.
local function setting_value(default, text)
  if type(default) == "number" then
    if text:match("^%-?%d+$") or text:match("^%-?%d+%.%d+$") then return tonumber(text) end
  elseif type(default) == "boolean" then
    if text == "true" then return true end
    if text == "false" then return false end
  else
    return text
  end
  return nil
end

local TYPE_NAMES = {number = "a number", boolean = "true or false", string = "a text"}

-- The mod's declared settings as a list of {key, text, default, description}; a declaration
-- that cannot be read is left out with a warning naming its line.
local function declared_settings(meta)
  local path = "mods/" .. meta.id .. "/mod.txt"
  local list, seen = {}, {}
  for _, declaration in ipairs(meta.declarations) do
    local where = path .. ":" .. declaration.line .. ": "
    local key, rest = declaration.text:match("^([%a_][%w_]*)%s*=%s*(.-)$")
    if not key then
      warn(where .. "not a 'setting: key = default | description' line, ignored")
    elseif seen[key] then
      warn(where .. "the setting '" .. key .. "' is declared again, ignored")
    else
      local text, description = rest:match("^(.-)%s*|%s*(.-)$")
      if not text then text, description = rest, "" end
      local default = setting_value(true, text)
      if default == nil then default = setting_value(0, text) end
      if default == nil then default = text end
      seen[key] = true
      table.insert(list, {key = key, text = text, default = default, description = description})
    end
  end
  return list
end

-- The text of a fresh settings file: every setting at its default, its description above it.
local function default_settings_text(meta, declared)
  local lines = {"# Settings of the mod '" .. meta.id .. "'. Change the values after '=';",
                 "# delete this file to get the defaults back.", ""}
  for _, setting in ipairs(declared) do
    if setting.description ~= "" then table.insert(lines, "# " .. setting.description) end
    table.insert(lines, setting.key .. " = " .. setting.text)
  end
  return table.concat(lines, "\n") .. "\n"
end

-- Writes the file whole or not at all: to a name of this Lua state's own, then renamed over
-- the real one, so that another state doing the same at once can never leave half a file.
local function write_whole(path, text)
  file.CreateDirectory(SETTINGS_FOLDER)
  local temporary = path .. "." .. tostring({}):match("(%x+)$") .. ".tmp"
  local out, reason = io.open(temporary, "wb")
  if not out then return nil, reason end
  local written, why = out:write(text)
  local closed, why_close = out:close()
  local renamed, why_rename = false, nil
  if written and closed then renamed, why_rename = os.rename(temporary, path) end
  if not renamed then
    os.remove(temporary)
    return nil, why or why_close or why_rename
  end
  return true
end

-- The settings file is missing: written for the player with the defaults, or, where that
-- cannot be done, left out. One line either way, so the player knows where to look; only the
-- second is a problem (on a fresh install every file is missing).
local function write_missing_settings(meta, path, declared)
  local written, why = write_whole(path, default_settings_text(meta, declared))
  if written then
    say(path .. " was missing: written with the defaults of mod '" .. meta.id .. "'")
  else
    warn(path .. " is missing and cannot be written (" .. tostring(why)
        .. "): the defaults of mod '" .. meta.id .. "' apply")
  end
end

-- Puts the values of the player's file `text` into `values`: every line that names a
-- declared setting (in `by_key`) for the first time, with a value of its type.
local function apply_player_values(meta, path, text, by_key, values)
  local number, set = 0, {}
  for line in (text .. "\n"):gmatch("(.-)\n") do
    number = number + 1
    line = trim(line)
    if line ~= "" and line:sub(1, 1) ~= "#" then
      local where = path .. ":" .. number .. ": "
      local key, value = line:match("^([%a_][%w_]*)%s*=%s*(.-)$")
      local setting = key and by_key[key]
      if not key then
        warn(where .. "not a 'key = value' line, ignored")
      elseif not setting then
        warn(where .. "'" .. key .. "' is not a setting of mod '" .. meta.id .. "', ignored")
      elseif set[key] then
        warn(where .. "'" .. key .. "' is set again, ignored")
      else
        set[key] = true
        local parsed = setting_value(setting.default, value)
        if parsed == nil then
          warn(where .. "'" .. value .. "' is not " .. TYPE_NAMES[type(setting.default)]
              .. ": " .. key .. " keeps its default " .. setting.text)
        else
          values[key] = parsed
        end
      end
    end
  end
end

-- The player's values of the mod's settings, by key: the defaults, replaced by the lines of
-- mods/settings/<id>.txt that can be used.
local function load_settings(meta)
  local declared = declared_settings(meta)
  meta.declarations = nil
  local values, by_key = {}, {}
  for _, setting in ipairs(declared) do
    values[setting.key] = setting.default
    by_key[setting.key] = setting
  end
  if #declared == 0 then return values end
  local path = SETTINGS_FOLDER .. "/" .. meta.id .. ".txt"
  local text, reason = file.ReadFile(path, MAX_SETTINGS_BYTES)
  if text then
    apply_player_values(meta, path, text, by_key, values)
  elseif SystemFS:exists(path) then
    warn(path .. " cannot be read (" .. reason .. "): the defaults of mod '" .. meta.id
        .. "' apply")
  else
    write_missing_settings(meta, path, declared)
  end
  return values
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

-- Asset replacement. Every mod.replace_asset is a claim on one asset; two mods claiming the
-- same asset are reported (once all mods have loaded, and at once for claims made later), so
-- that the mod whose file the game shows is never a silent accident of load order. The claims
-- live in this state only: every state loads the mods again and reports its own conflicts.
-- key ("@" and the name's 16 hex digits, "@" and the ext's) -> {ext, name (as shown),
-- owners (mod ids, in claim order), files (id -> the path it gave)}
local claims = {}
local claim_keys = {}     -- the keys in the order they were first claimed, for a stable report
local claims_settled = false
local wren_listens = true

-- 16 hexadecimal digits, as a pattern.
local HEX16 = string.rep("%x", 16)

-- Wren's raw form of an idstring: "@" and 16 hexadecimal digits.
local function is_hash(text) return text:match("^@" .. HEX16 .. "$") ~= nil end

-- The engine's Idstring of `value` (a text, or an Idstring already), the 16 lowercase digits of
-- its hash, and how to show it: the text, or "@" and the digits. The engine prints an Idstring
-- with its hash as the last 16 hexadecimal digits; were it printed otherwise, each Idstring
-- would be its own key, and a conflict between two spellings would go unseen, never invented.
local function idstring_of(value, argument)
  local id, shown
  if type(value) == "string" then
    if is_hash(value) then
      error("bad argument #" .. argument .. " to 'replace_asset' ('" .. value .. "' is Wren's"
          .. " raw form, which the engine's DB cannot take: give the text or an Idstring)", 4)
    end
    id, shown = Idstring(value), value
  elseif type(value) == "userdata" then
    id = value
  else
    error("bad argument #" .. argument .. " to 'replace_asset' (text or Idstring expected, got "
        .. type(value) .. ")", 4)
  end
  local printed = tostring(id)
  local hex = printed:match("(" .. HEX16 .. ")%X*$")
  hex = hex and hex:lower() or printed
  return id, hex, shown or ("@" .. hex)
end

-- 'a' and 'b', or 'a', 'b' and 'c'.
local function listed(ids)
  local quoted = {}
  for i, id in ipairs(ids) do quoted[i] = "'" .. id .. "'" end
  if #quoted < 2 then return quoted[1] or "" end
  return table.concat(quoted, ", ", 1, #quoted - 1) .. " and " .. quoted[#quoted]
end

local function shown(claim) return claim.ext .. " " .. claim.name end

-- The line for an asset that several mods claim; the last claim's file is the one registered.
local function report_conflict(claim, why)
  local owners = claim.owners
  warn("mods " .. listed(owners) .. (#owners == 2 and " both" or " all") .. " replace "
      .. shown(claim) .. ": '" .. owners[#owners] .. "' wins (" .. why .. ")")
end

-- Hands a claim to the framework's Wren part, which alone also sees the mods' Wren hooks. When
-- Wren is off, or its part does not listen, this state stops asking.
local function tell_wren(id, key, claim)
  if not (wren_listens and mox.wren_io) then return end
  local ok = mox.pcall(mox.wren_io.invoke, "base", "assets", nil, "lua_claim", id, key,
                       shown(claim))
  wren_listens = ok
end

-- A text given for the asset replaces an "@" form shown so far.
local function better(current, given)
  return (is_hash(current) and not is_hash(given)) and given or current
end

-- Registers `path` (in the folder of the mod `meta`) as the asset `ext`, `name` through
-- DB:create_entry, and records the claim.
local function replace_asset(meta, ext, name, path)
  local ext_id, ext_hex, ext_shown = idstring_of(ext, 1)
  local name_id, name_hex, name_shown = idstring_of(name, 2)
  if type(path) ~= "string" then
    error("bad argument #3 to 'replace_asset' (string expected, got " .. type(path) .. ")", 3)
  end
  local file = meta.path .. "/" .. path
  DB:create_entry(ext_id, name_id, file)
  local key = "@" .. name_hex .. "@" .. ext_hex
  local claim = claims[key]
  if not claim then
    claim = {ext = ext_shown, name = name_shown, owners = {}, files = {}}
    claims[key] = claim
    table.insert(claim_keys, key)
  end
  claim.ext, claim.name = better(claim.ext, ext_shown), better(claim.name, name_shown)
  local before = claim.files[meta.id]
  local last = claim.owners[#claim.owners]
  if before then
    if before ~= file then
      warn("mod '" .. meta.id .. "' replaces " .. shown(claim) .. " twice: " .. file
          .. " wins over " .. before .. " (given later)")
    end
    for i, id in ipairs(claim.owners) do
      if id == meta.id then table.remove(claim.owners, i) break end
    end
  end
  table.insert(claim.owners, meta.id)
  claim.files[meta.id] = file
  if claims_settled then
    if #claim.owners > 1 and last ~= meta.id then report_conflict(claim, "it replaced it last") end
    tell_wren(meta.id, key, claim)
  end
end

-- Once every mod has loaded: a line for each asset that several mods claimed. The mods ran in
-- load order, so the last claimant is the one that loads last.
local function settle_claims()
  claims_settled = true
  for _, key in ipairs(claim_keys) do
    local claim = claims[key]
    if #claim.owners > 1 then
      report_conflict(claim, #claim.owners == 2 and "it loads later" or "it loads last")
    end
  end
end

local function hand_claims_to_wren()
  for _, key in ipairs(claim_keys) do
    for _, id in ipairs(claims[key].owners) do tell_wren(id, key, claims[key]) end
  end
end

-- A mod's API for other mods: the table mod.api, which the mod fills (or replaces) while its
-- main.lua runs. Another mod reaches it with mod.require(id), and only for a mod it depends on,
-- so that it loads after the API is complete and a missing one is named at once.
local function api_requirer(meta)
  return function(id)
    local listed = false
    for _, dependency in ipairs(meta.depends) do
      if dependency == id then listed = true end
    end
    local prefix = "mod '" .. meta.id .. "' cannot use the API of '" .. tostring(id) .. "': "
    if not listed then
      error(prefix .. "it is not one of its dependencies (depends: in mods/" .. meta.id
          .. "/mod.txt)", 2)
    end
    local other = BaseMod.by_id[id]
    if not other then error(prefix .. "'" .. id .. "' did not load", 2) end
    return other.api
  end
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
    meta.api = {}
    meta.require = api_requirer(meta)
    function meta.log(...)
      log("[" .. meta.id .. "] " .. joined(...))
    end
    -- A tail call, so that the warning names the mod's own line.
    function meta.warn(...)
      return mox.log_warning("[" .. meta.id .. "] " .. joined(...))
    end
    function meta.replace_asset(ext, name, path) replace_asset(meta, ext, name, path) end
    if blocked then
      failed[meta.id] = true
      warn("mod '" .. meta.id .. "' is not loaded: needs '" .. blocked .. "', which failed")
    else
      meta.settings = load_settings(meta)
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
  settle_claims()
  local names = {}
  for _, meta in ipairs(BaseMod.mods) do table.insert(names, meta.id) end
  say(#names .. " mods loaded, in this order: " .. table.concat(names, ", "))
  hand_claims_to_wren()
end

load_mods()
