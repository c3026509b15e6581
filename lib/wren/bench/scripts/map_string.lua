local keys = {}
for i = 1, 100000 do keys[#keys + 1] = "key" .. i end
local map = {}
local count = 0
for _, key in ipairs(keys) do map[key] = #key; count = count + 1 end
local sum = 0
for _, key in ipairs(keys) do sum = sum + map[key] end
for _, key in ipairs(keys) do map[key] = nil; count = count - 1 end
print(sum + count)
