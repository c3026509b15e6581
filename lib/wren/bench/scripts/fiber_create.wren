// Creates 300,000 fibers; each one calls the next fiber it is handed and adds to the sum, so
// every fiber is made, started, switched to and finished once.
var sum = 0
var last = Fiber.new {|n| n }
for (i in 1..300000) {
  var next = last
  last = Fiber.new {|n| next.call(n + 1) + i % 7 }
  if (i % 1000 == 0) {
    sum = sum + last.call(i)
    last = Fiber.new {|n| n }
  }
}
sum = sum + last.call(0)
System.print(sum)
