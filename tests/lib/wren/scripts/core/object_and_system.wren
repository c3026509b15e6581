// Object, Class, Bool, Null, Fn and System printing helpers.
System.print(null) // expect: null
System.print(true.toString) // expect: true
System.print(!null) // expect: true
System.print(null is Null) // expect: true
System.print(1 is Object) // expect: true
System.print(Num is Class) // expect: true
System.print([] is Sequence) // expect: true
System.print(Fn.new { 1 }) // expect: <fn>
System.print(Fn.new {|a, b| a }.arity) // expect: 2
System.print(Fiber.new {}) // expect: instance of Fiber
System.printAll(["x", [true, null], 7]) // expect: x[true, null]7
System.write("no newline")
System.print() // expect: no newline
System.writeAll([1, 2])
System.print("") // expect: 12
System.print(System.print("returned")) // expect: returned
// expect: returned
class Weird {
  construct new() {}
  toString { 42 }
}
System.print(Weird.new()) // expect: [invalid toString]
System.print(Object.same("a", "a")) // expect: true
System.print(System.clock >= 0) // expect: true
System.print(System.gc()) // expect: null
System.print(1 is 2) // expect runtime error: Right operand must be a class.
