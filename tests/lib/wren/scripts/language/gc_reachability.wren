// Objects reachable only from the stack, upvalues, fibers or class definitions survive
// collections (run under WREN_GC_STRESS=1 this collects before every allocation).
var makeBase = Fn.new {
  class Hidden {
    construct new() {}
    greet { "from a superclass known only to the stack" }
  }
  return Hidden
}
class Child is (makeBase.call()) {
  construct new() {}
}
System.gc()
System.print(Child.new().greet) // expect: from a superclass known only to the stack
var keep = Fn.new {
  var captured = "captured " + "text"
  return Fn.new { captured }
}.call()
System.gc()
System.print(keep.call()) // expect: captured text
var sleeper = Fiber.new {
  var local = [1, 2, 3].map {|x| x * 2 }.toList
  Fiber.yield()
  System.print(local) // expect: [2, 4, 6]
}
sleeper.call()
System.gc()
sleeper.call()
var big = {}
for (i in 1..2000) big["k%(i)"] = [i]
System.gc()
System.print(big["k1234"][0]) // expect: 1234
