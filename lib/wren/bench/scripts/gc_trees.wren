// Allocation with collection: many short-lived trees of class instances (depth 4 to 16)
// while one long-lived tree stays reachable, so every collection marks it again.
class Node {
  construct new(left, right, value) {
    _left = left
    _right = right
    _value = value
  }
  sum {
    if (_left == null) return _value
    return _value + _left.sum + _right.sum
  }
}
var build
build = Fn.new {|depth, value|
  if (depth == 0) return Node.new(null, null, value)
  return Node.new(build.call(depth - 1, value * 2), build.call(depth - 1, value * 2 + 1), value)
}
var keep = build.call(16, 1)
var check = 0
var depth = 4
while (depth <= 16) {
  var count = 1 << (18 - depth)
  for (i in 1..count) check = check + build.call(depth, i % 13).sum % 1000
  depth = depth + 4
}
System.print(check + keep.sum % 100000)
