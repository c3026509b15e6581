// if/else, while, for, break, continue and returns from nested blocks.
var i = 0
while (true) {
  i = i + 1
  if (i == 2) continue
  if (i > 4) break
  System.print(i)
}
// expect: 1
// expect: 3
// expect: 4
for (x in [10, 20, 30]) {
  if (x == 20) break
  System.print(x) // expect: 10
}
if (null) System.print("no") else System.print("yes") // expect: yes
if (0) System.print("zero is truthy") // expect: zero is truthy
var find = Fn.new {|list, wanted|
  for (item in list) {
    if (item == wanted) return "found %(item)"
  }
  return "missing"
}
System.print(find.call([1, 2, 3], 2)) // expect: found 2
System.print(find.call([], 2)) // expect: missing
for (c in "ab") System.print(c)
// expect: a
// expect: b
var total = 0
for (n in 1...5) {
  for (m in 1..2) {
    if (m == 2) continue
    total = total + n
  }
}
System.print(total) // expect: 10
