local fibers = {}
for i = 1, 1000 do
  fibers[i] = coroutine.wrap(function()
    local n = 0
    while true do
      coroutine.yield(n)
      n = n + 1
    end
  end)
end
local sum = 0
for round = 1, 300 do
  for i = 1, #fibers do sum = sum + fibers[i]() end
end
print(sum)
