// Fibers: call, yield with values, try, transfer, abort and error propagation.
var generator = Fiber.new {|start|
  var n = start
  while (true) {
    Fiber.yield(n)
    n = n + 1
  }
}
System.print(generator.call(5)) // expect: 5
System.print(generator.call()) // expect: 6

var echo = Fiber.new {|first|
  var second = Fiber.yield(first * 2)
  return second + 1
}
System.print(echo.call(21)) // expect: 42
System.print(echo.call(9)) // expect: 10
System.print(echo.isDone) // expect: true

var failing = Fiber.new { Fiber.abort("bad") }
System.print(failing.try()) // expect: bad
System.print(failing.error) // expect: bad
System.print(failing.isDone) // expect: true

var nested = Fiber.new {
  Fiber.new { null.nope }.call()
}
System.print(nested.try()) // expect: Null does not implement 'nope'.

var custom = Fiber.new { Fiber.abort([1, 2]) }
System.print(custom.try()) // expect: [1, 2]
System.print(Fiber.abort(null)) // expect: Fiber

var finished = Fiber.new { "done" }
System.print(finished.call()) // expect: done
System.print(Fiber.new { finished.call() }.try()) // expect: Cannot call a finished fiber.
System.print(Fiber.new { finished.call() }.try()) // expect: Fiber has already been called.

var main = Fiber.current
var other = Fiber.new {
  System.print("in other") // expect: in other
  main.transfer("back")
}
System.print(other.transfer()) // expect: back
System.print(Fiber.current == main) // expect: true

var caught = Fiber.new {
  var inner = Fiber.new { Fiber.yield(1) }
  inner.call()
  inner.call()
  return inner.isDone
}
System.print(caught.call()) // expect: true
System.print(Fiber.new {|a| a }.call()) // expect: null
