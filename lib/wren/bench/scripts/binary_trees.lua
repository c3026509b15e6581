local Tree = {}
Tree.__index = Tree
function Tree.new(item, depth)
  local self = setmetatable({item = item}, Tree)
  if depth > 0 then
    local item2 = item + item
    depth = depth - 1
    self.left = Tree.new(item2 - 1, depth)
    self.right = Tree.new(item2, depth)
  end
  return self
end
function Tree:check()
  if self.left == nil then return self.item end
  return self.item + self.left:check() - self.right:check()
end
local maxDepth = 14
local longLived = Tree.new(0, maxDepth)
local total = 0
local depth = 4
while depth <= maxDepth do
  local iterations = 2 ^ (maxDepth - depth + 4)
  local check = 0
  for i = 1, iterations do
    check = check + Tree.new(i, depth):check() + Tree.new(-i, depth):check()
  end
  total = total + check
  depth = depth + 2
end
print(total + longLived:check())
