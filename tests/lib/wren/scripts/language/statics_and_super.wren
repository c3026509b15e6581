// Static fields belong to one class definition; static methods are not inherited; super in
// static methods reaches Class.
class Base {
  static count { __count }
  static bump() { __count = (__count == null ? 0 : __count) + 1 }
  static make() { "made by Base" }
}
class Sub is Base {
  static count { __count }
  static bump() { __count = 10 }
  static describe { super.toString }
}
Base.bump()
Base.bump()
Sub.bump()
System.print(Base.count) // expect: 2
System.print(Sub.count) // expect: 10
System.print(Sub.describe) // expect: Sub
System.print(Fiber.new { Sub.make() }.try()) // expect: Sub metaclass does not implement 'make()'.
class Shape {
  construct new() {}
  area { 0 }
  describe { "area %(area)" }
}
class Square is Shape {
  construct new(side) {
    super()
    _side = side
  }
  area { _side * _side }
  describe { "square with " + super.describe }
}
System.print(Square.new(3).describe) // expect: square with area 9
var blocks = Square.new(2)
System.print([1].map {|x| blocks.describe }.toList) // expect: [square with area 4]
