// Trying the root fiber is refused with the same message as calling it.
Fiber.current.try() // expect runtime error: Cannot call root fiber.
