// Literals use the module's List and Map variables, which a module may reassign.
var saved = List
List = 3
System.print(Fiber.new { [1] }.try()) // expect: Num does not implement 'new()'.
List = saved
System.print([1, 2]) // expect: [1, 2]
