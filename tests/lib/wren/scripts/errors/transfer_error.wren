var victim = Fiber.new {
  Fiber.yield() // expect runtime error: boom
}
victim.call()
Fiber.new { victim.transferError("boom") }.try()
