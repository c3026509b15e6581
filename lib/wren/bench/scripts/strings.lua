local parts = {}
for i = 1, 200000 do parts[#parts + 1] = "item" .. i end
local joined = table.concat(parts, ",")
local equal = 0
for i = 1, #parts do
  if parts[i] == "item" .. i then equal = equal + 1 end
end
local built = ""
for i = 1, 20000 do built = built .. "x" end
print(#joined + equal + #built)
