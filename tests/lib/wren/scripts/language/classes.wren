// Classes: constructors, fields, getters/setters, operators, statics, inheritance and super.
class Point {
  construct new(x, y) {
    _x = x
    _y = y
  }
  x { _x }
  y { _y }
  x=(value) { _x = value }
  +(other) { Point.new(_x + other.x, _y + other.y) }
  -(other) { Point.new(_x - other.x, _y - other.y) }
  - { Point.new(-_x, -_y) }
  [i] { i == 0 ? _x : _y }
  [i]=(v) {
    if (i == 0) _x = v else _y = v
  }
  ==(other) { other is Point && _x == other.x && _y == other.y }
  toString { "(%(_x), %(_y))" }
  static origin { Point.new(0, 0) }
}
var p = Point.new(1, 2) + Point.new(3, 4)
System.print(p) // expect: (4, 6)
System.print(-p) // expect: (-4, -6)
p.x = 10
p[1] = 20
System.print(p[0] + p[1]) // expect: 30
System.print(Point.origin == Point.new(0, 0)) // expect: true
System.print(Point.origin != Point.new(0, 1)) // expect: true

class Animal {
  construct new(name) { _name = name }
  name { _name }
  speak { "..." }
  describe { "%(name) says %(speak)" }
}
class Dog is Animal {
  construct new(name) {
    super(name)
    _tricks = 0
  }
  speak { "woof" }
  describe { super.describe + "!" }
}
var d = Dog.new("Rex")
System.print(d.describe) // expect: Rex says woof!
System.print(d is Animal) // expect: true
System.print(Dog.supertype) // expect: Animal
System.print(Dog.type) // expect: Dog metaclass
System.print(Dog.type.type) // expect: Class
System.print(Dog.name) // expect: Dog
System.print(d.type == Dog) // expect: true
System.print(Object.supertype) // expect: null
System.print(Class.supertype) // expect: Object

class Counter {
  static count { __count }
  static bump() {
    if (__count == null) __count = 0
    __count = __count + 1
  }
  construct new() { Counter.bump() }
}
Counter.new()
Counter.new()
System.print(Counter.count) // expect: 2

class Implicit {
  construct new() {}
  helper { "helped" }
  run() { helper + " " + twice(2).toString }
  twice(n) { n * 2 }
}
System.print(Implicit.new().run()) // expect: helped 4

class Base {
  construct make() { _v = "base" }
  v { _v }
}
class Derived is Base {
  construct make() { super() }
}
System.print(Derived.make().v) // expect: base
System.print(Point.new(1, 2)) // expect: (1, 2)
class Plain {
  construct new() {}
}
System.print(Plain.new()) // expect: instance of Plain
