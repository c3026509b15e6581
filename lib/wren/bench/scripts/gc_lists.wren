// Allocation with collection: lists that fill with short-lived objects (instances, strings,
// small lists, closures) and are dropped, beside a long-lived list that keeps growing.
class Point {
  construct new(x, y) {
    _x = x
    _y = y
  }
  x { _x }
  y { _y }
}
var kept = []
var check = 0
for (round in 0...200) {
  var items = []
  for (i in 0...2000) {
    items.add(Point.new(i, round))
    items.add([i, round])
    items.add("p%(i)")
    items.add(Fn.new { i + round })
  }
  var i = 0
  while (i < items.count) {
    check = check + items[i].x + items[i + 1][0] + items[i + 2].count + items[i + 3].call()
    i = i + 4
  }
  if (round % 10 == 0) kept.add(items)
}
System.print(check + kept.count)
