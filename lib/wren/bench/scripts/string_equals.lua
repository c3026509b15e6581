local a = "a string of some length to compare"
local same = "a string of some length" .. " to compare"
local late = "a string of some length to comparE"
local short = "short"
local count = 0
for i = 1, 1000000 do
  if a == a then count = count + 1 end
  if a == same then count = count + 1 end
  if a == late then count = count + 1 end
  if a == short then count = count + 1 end
  if a ~= same then count = count + 1 end
  if late ~= a then count = count + 1 end
end
print(count)
