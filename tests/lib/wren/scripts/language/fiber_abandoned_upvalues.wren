// A closure that captured a local of a fiber keeps reading it after every other reference to
// that fiber is gone: one left waiting at a yield, and one that failed, both with the variable
// still open on their stacks. A collection in between must not take those stacks away.
class Keep {
  static waiting { __waiting }
  static waiting=(f) { __waiting = f }
  static failed { __failed }
  static failed=(f) { __failed = f }
}
var parked = Fiber.new {
  var text = "from a parked fiber"
  Keep.waiting = Fn.new { text }
  Fiber.yield()
}
parked.call()
parked = null
var broken = Fiber.new {
  var text = "from a failed fiber"
  Keep.failed = Fn.new { text }
  Fiber.abort("gone")
}
System.print(broken.try()) // expect: gone
broken = null
System.gc()
var garbage = []
for (i in 0...2000) garbage.add([i, "x%(i)"])
garbage = null
System.gc()
System.print(Keep.waiting.call()) // expect: from a parked fiber
System.print(Keep.failed.call()) // expect: from a failed fiber
