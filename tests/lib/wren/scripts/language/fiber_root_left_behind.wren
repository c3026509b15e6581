// The run's first fiber transfers away and nothing refers to it any more; a collection in the
// fiber it went to must not free it, since the run still reads it when it ends. The rest of the
// script never runs: a transfer does not come back.
var garbage = Fiber.new {
  System.print("in the other fiber") // expect: in the other fiber
  for (i in 0...2000) [i, "x%(i)"]
  System.gc()
  System.print("collected") // expect: collected
}
garbage.transfer()
System.print("never")
