// Transfers can leave a fiber whose caller has already finished, or let a fiber try to call
// itself; both end cleanly instead of resuming a fiber with nothing left to run.
var main = Fiber.current
var b = Fiber.new {
  main.transfer()
  System.print("b finishing")
}
var a = Fiber.new {
  b.call()
  System.print("a finishing")
}
a.call()
System.print("main after a.call") // expect: main after a.call
a.transfer()
// expect: a finishing
System.print("main after a.transfer") // expect: main after a.transfer
var Selfish = Fiber.new {
  System.print(Fiber.new { Selfish.call() }.try()) // expect: Fiber has already been called.
  Fiber.current.call()
}
System.print(Selfish.try()) // expect: Fiber has already been called.
b.transfer()
// expect: b finishing
System.print("not reached")
