import "meta" for Meta
var before = 1
Meta.eval("System.print(before + 1)") // expect: 2
Meta.eval("var created = 10")
var f = Meta.compile("return created * 2")
System.print(f.call()) // expect: 20
System.print(Meta.compileExpression("1 + 2").call()) // expect: 3
var names = Meta.getModuleVariables("./scripts/optional/meta")
System.print(names[0]) // expect: Object
System.print(names[2]) // expect: Object metaclass
System.print(names.count > 24) // expect: true
System.print(names.contains("created")) // expect: true
System.print(Fiber.new { Meta.eval("1 +") }.try()) // expect: Could not compile source code.
Meta.getModuleVariables("nowhere") // expect runtime error: Could not find a module named 'nowhere'.
