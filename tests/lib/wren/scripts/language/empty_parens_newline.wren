// Empty parentheses may hold line breaks, in definitions and in calls alike; the method is
// still the one with no parameters, not a getter.
class Shape {
  construct new(

  ) {
    _sides = 0
  }
  construct square(
  ) {
    _sides = 4
  }
  sides(
  ) { _sides }
  sides { "getter" }
  static unit(
  ) { Shape.square(
  ) }
  name(
    ) { "shape" }
  describe() { name(
  ) + " with " + sides(

  ).toString + " sides" }
}
class Box is Shape {
  construct new(
  ) {
    super(
    )
  }
  name(
  ) { "box " + super.name(
  ) }
}
System.print(Shape.new(
).sides()) // expect: 0
System.print(Shape.unit(
).sides(
)) // expect: 4
System.print(Shape.new().sides) // expect: getter
System.print(Box.new(
).describe()) // expect: box shape with 0 sides
var f = Fn.new { "called" }
System.print(f.call(
)) // expect: called
System.print([1, 2].map(
) {|x| x * 10 }.toList) // expect: [10, 20]
