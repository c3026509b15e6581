// List: indexing, ranges, mutation, searching, sorting and operators.
var l = [1, 2, 3]
l.add(4)
System.print(l) // expect: [1, 2, 3, 4]
System.print(l[-1]) // expect: 4
System.print(l[1..2]) // expect: [2, 3]
System.print(l[2..0]) // expect: [3, 2, 1]
System.print(l[0...-1]) // expect: [1, 2, 3]
System.print(l[4..-1]) // expect: []
l.insert(0, 0)
l.insert(-1, 5)
System.print(l) // expect: [0, 1, 2, 3, 4, 5]
System.print(l.removeAt(0)) // expect: 0
System.print(l.remove(3)) // expect: 3
System.print(l.remove(99)) // expect: null
System.print(l.indexOf(4)) // expect: 2
System.print([Num.nan].indexOf(Num.nan)) // expect: 0
System.print([0].indexOf(-0)) // expect: -1
l.swap(0, 1)
System.print(l) // expect: [2, 1, 4, 5]
System.print(l.sort()) // expect: [1, 2, 4, 5]
System.print([3, 1, 2].sort {|a, b| a > b }) // expect: [3, 2, 1]
System.print([1, 2] + [3]) // expect: [1, 2, 3]
System.print([1, 2] * 2) // expect: [1, 2, 1, 2]
System.print(List.filled(3, 0)) // expect: [0, 0, 0]
System.print([1, [2, "x"], null]) // expect: [1, [2, x], null]
System.print([].isEmpty) // expect: true
System.print([1, 2, 3].contains(2)) // expect: true
System.print([1, 2, 3].reduce {|a, b| a + b }) // expect: 6
System.print([1, 2, 3].reduce(10) {|a, b| a + b }) // expect: 16
System.print([1, 2].all {|x| x }) // expect: 2
System.print([1].any {|x| null }) // expect: null
System.print([1, 2, 3, 4].skip(1).take(2).toList) // expect: [2, 3]
System.print([1, 2, 3].count {|x| x > 1 }) // expect: 2
System.print(l.addAll([7, 8])) // expect: [7, 8]
System.print(l.count) // expect: 6
l.clear()
System.print(l) // expect: []
System.print([1, 2, 3][3]) // expect runtime error: Subscript out of bounds.
