class Tree {
  construct new(item, depth) {
    _item = item
    if (depth > 0) {
      var item2 = item + item
      depth = depth - 1
      _left = Tree.new(item2 - 1, depth)
      _right = Tree.new(item2, depth)
    }
  }
  check {
    if (_left == null) return _item
    return _item + _left.check - _right.check
  }
}
var maxDepth = 14
var longLived = Tree.new(0, maxDepth)
var total = 0
var depth = 4
while (depth <= maxDepth) {
  var iterations = 1 << (maxDepth - depth + 4)
  var check = 0
  for (i in 1..iterations) {
    check = check + Tree.new(i, depth).check + Tree.new(-i, depth).check
  }
  total = total + check
  depth = depth + 2
}
System.print(total + longLived.check)
