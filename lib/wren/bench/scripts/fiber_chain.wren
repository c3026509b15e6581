// A chain of fibers 10,000 deep: each fiber calls the next before it returns, so every fiber
// of the chain is suspended in a call at once. Built and run 20 times.
var total = 0
for (round in 1..20) {
  var depth = 10000
  var chain = Fiber.new {|n| n * 2 + round }
  for (i in 1...depth) {
    var next = chain
    chain = Fiber.new {|n| next.call(n + 1) + 1 }
  }
  total = total + chain.call(round)
}
System.print(total)
