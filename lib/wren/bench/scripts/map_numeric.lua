local map = {}
local count = 0
for i = 1, 200000 do map[i * 1.5] = i; count = count + 1 end
local sum = 0
for i = 1, 200000 do sum = sum + map[i * 1.5] end
for i = 1, 200000 do map[i * 1.5] = nil; count = count - 1 end
print(sum + count)
