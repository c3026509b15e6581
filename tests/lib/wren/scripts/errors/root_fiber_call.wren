// The fiber a run starts with has no caller to return to, so it cannot be called.
Fiber.current.call() // expect runtime error: Cannot call root fiber.
