// Range bounds and iteration, and the lazy Sequence helpers.
System.print((3..1).toList) // expect: [3, 2, 1]
System.print((3...1).toList) // expect: [3, 2]
System.print((1.5..3.2).toList) // expect: [1.5, 2.5]
System.print((1...1).toList) // expect: []
System.print((0.5...1).toList) // expect: [0.5]
System.print((1..3) == (1..3)) // expect: true
System.print((1..3) == (1...3)) // expect: false
System.print((1.5...-2)) // expect: 1.5...-2
System.print((5..2).min) // expect: 2
System.print((1..10).where {|x| x % 3 == 0 }.toList) // expect: [3, 6, 9]
System.print((1..3).map {|x| x * 10 }.join(",")) // expect: 10,20,30
System.print((1..5).skip(10).toList) // expect: []
var take = (1..5).take(2)
System.print(take.toList) // expect: [1, 2]
System.print((1..4).each {|x| x }) // expect: null
class Countdown is Sequence {
  construct new(n) { _n = n }
  iterate(i) {
    if (i == null) return _n
    return i > 1 ? i - 1 : false
  }
  iteratorValue(i) { i }
}
System.print(Countdown.new(3).toList) // expect: [3, 2, 1]
System.print(Countdown.new(3).count) // expect: 3
System.print([].reduce {|a, b| a }) // expect runtime error: Can't reduce an empty sequence.
