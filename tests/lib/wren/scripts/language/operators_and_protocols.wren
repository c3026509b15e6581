// Operators, equality, the iteration protocol and accessors give the same answers whichever
// receiver they meet: the built-in classes, classes that keep Object's methods and classes
// that redefine them.
class Vec {
  construct new(x) { _x = x }
  x { _x }
  +(other) { Vec.new(_x + other.x) }
  -(other) { Vec.new(_x - other.x) }
  <(other) { _x < other.x }
  - { Vec.new(-_x) }
  ! { "not %(_x)" }
  ==(other) { other is Vec && _x == other.x }
  !=(other) { !(this == other) }
  toString { "Vec(%(_x))" }
}
class Plain {
  construct new() {}
}
var a = Vec.new(1)
System.print(a + Vec.new(2)) // expect: Vec(3)
System.print(a - Vec.new(5)) // expect: Vec(-4)
System.print(-a) // expect: Vec(-1)
System.print(!a) // expect: not 1
System.print(a < Vec.new(2)) // expect: true
System.print(a == Vec.new(1)) // expect: true
System.print(a != Vec.new(1)) // expect: false
System.print(a == 1) // expect: false
var p = Plain.new()
System.print([p == p, p == Plain.new(), p != p, p != null, p == null]) // expect: [true, false, false, true, false]
System.print([!true, !false, !null, !p, !0]) // expect: [false, true, true, false, false]
System.print([1 == 1, 1 == "1", 1 != "1", null == false, true != true, 0 == -0]) // expect: [true, false, true, false, false, true]
System.print([0/0 == 0/0, 0/0 != 0/0]) // expect: [false, true]
System.print([Num == Num, Num != String, (1..2) == (1..2)]) // expect: [true, true, true]
System.print(Fiber.new { 1 + "x" }.try()) // expect: Right operand must be a number.
System.print(Fiber.new { p + 1 }.try()) // expect: Plain does not implement '+(_)'.
System.print(Fiber.new { -"x" }.try()) // expect: String does not implement '-'.
System.print(Fiber.new { p < 1 }.try()) // expect: Plain does not implement '<(_)'.

// Strings of one length that differ only at the end, before and after their hashes are
// known (using them as keys computes them).
var s1 = "same length text A"
var s2 = "same length text B"
var s3 = "same length text " + "A"
System.print([s1 == s2, s1 == s3, s1 != s3, s1 == 1, "" == ""]) // expect: [false, true, false, false, true]
var keys = {s1: 1, s2: 2}
System.print([keys[s3], s1 == s2, s1 == s3, s2 != s3]) // expect: [1, false, true, true]

// The iteration protocol on lists and ranges, including the iterators only the primitives
// reject, and a sequence of our own.
var list = [10, 20, 30]
System.print([list.iterate(null), list.iterate(0), list.iterate(2), list.iterate(-1), list.iterate(7)]) // expect: [0, 1, false, false, false]
System.print([[].iterate(null), list.iteratorValue(1), list.iteratorValue(-1)]) // expect: [false, 20, 30]
System.print(Fiber.new { list.iterate(0.5) }.try()) // expect: Iterator must be an integer.
System.print(Fiber.new { list.iterate("x") }.try()) // expect: Iterator must be a number.
System.print(Fiber.new { list.iteratorValue(3) }.try()) // expect: Iterator out of bounds.
System.print(Fiber.new { list.iteratorValue(1.5) }.try()) // expect: Iterator must be an integer.
System.print(Fiber.new { list.iteratorValue(0/0) }.try()) // expect: Iterator must be an integer.
System.print([(1..3).iterate(null), (1..3).iterate(3), (3..1).iterate(2), (1...1).iterate(null)]) // expect: [1, false, 1, false]
System.print([(1..1).iterate(null), (1.5..3).iterate(null), (0...2).iterate(1), (1..3).iteratorValue("v")]) // expect: [1, 1.5, false, v]
System.print(Fiber.new { (1..2).iterate("x") }.try()) // expect: Iterator must be a number.
var seen = []
for (i in 3..1) seen.add(i)
for (i in 0...0) seen.add("never")
for (i in 1.5..3) seen.add(i)
for (x in list) seen.add(x)
System.print(seen) // expect: [3, 2, 1, 1.5, 2.5, 10, 20, 30]
class Countdown is Sequence {
  construct new(n) { _n = n }
  iterate(i) { i == null ? _n : (i > 1 ? i - 1 : false) }
  iteratorValue(i) { "t-%(i)" }
}
for (t in Countdown.new(3)) System.print(t)
// expect: t-3
// expect: t-2
// expect: t-1
var grown = [1]
for (x in grown) if (grown.count < 4) grown.add(x + 1)
System.print(grown) // expect: [1, 2, 3, 4]

// Accessors: a field read or written by a method whose whole body does that, in classes
// whose superclasses bring fields of their own, and a class made twice over different
// superclasses from the same source.
class Base {
  construct new() { _b = "base" }
  b { _b }
}
class Wide {
  construct new() {
    _w1 = 1
    _w2 = 2
  }
}
var made = []
for (parent in [Base, Wide]) {
  class Item is parent {
    construct new(v) {
      super()
      _v = v
    }
    v { _v }
    v=(value) { _v = value }
    put(value) { _v = value }
    same(value) { _v }
  }
  made.add(Item.new(parent.name))
}
System.print([made[0].v, made[1].v, made[0].b]) // expect: [Base, Wide, base]
System.print(made[1].v = "set") // expect: set
System.print(made[0].put("put")) // expect: put
System.print([made[0].v, made[1].v, made[1].same(0)]) // expect: [put, set, set]

// Joining: simple elements directly, others through their toString.
System.print([1, "a", true, null, -0, 2.5].join(",")) // expect: 1,a,true,null,-0,2.5
System.print([1, Vec.new(2)].join("-")) // expect: 1-Vec(2)
System.print("%(1)%(a)%(null)") // expect: 1Vec(1)null
System.print([].join() + [7].join(1)) // expect: 7
System.print(Fiber.new { [1, 2].join(3) }.try()) // expect: Right operand must be a string.

// Numbers print as %.14g does.
System.print([0, -0, 7, -42, 99999999999999, -99999999999999, 1e14, 4294967296, 0.1, -2.5]) // expect: [0, -0, 7, -42, 99999999999999, -99999999999999, 1e+14, 4294967296, 0.1, -2.5]
System.print([1/0, -1/0, 0/0, 2.5e15, 1e300]) // expect: [infinity, -infinity, nan, 2.5e+15, 1e+300]
