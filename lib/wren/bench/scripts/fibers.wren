var fibers = []
for (i in 0...1000) {
  fibers.add(Fiber.new {
    var n = 0
    while (true) {
      Fiber.yield(n)
      n = n + 1
    }
  })
}
var sum = 0
for (round in 1..300) {
  for (fiber in fibers) sum = sum + fiber.call()
}
System.print(sum)
