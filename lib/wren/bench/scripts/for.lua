local list = {}
for i = 0, 999999 do list[#list + 1] = i end
local sum = 0
for round = 1, 5 do
  for _, i in ipairs(list) do sum = sum + i end
end
print(sum)
