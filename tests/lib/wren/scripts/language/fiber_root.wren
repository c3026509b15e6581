// A yield from the root fiber ends the run successfully.
System.print("before") // expect: before
Fiber.yield()
System.print("after")
