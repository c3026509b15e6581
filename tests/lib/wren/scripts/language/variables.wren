// Scopes, shadowing, forward references and closures capturing variables.
var a = "outer"
{
  var a = "inner"
  System.print(a) // expect: inner
}
System.print(a) // expect: outer
System.print(Later) // expect: null
var Later = 3
System.print(Later) // expect: 3

var counter = Fn.new {
  var count = 0
  return Fn.new { count = count + 1 }
}.call()
counter.call()
System.print(counter.call()) // expect: 2

var fns = []
for (i in 1..3) fns.add(Fn.new { i })
System.print(fns.map {|f| f.call() }.toList) // expect: [1, 2, 3]

var shared
var setter = Fn.new {|v| shared = v }
setter.call(7)
System.print(shared) // expect: 7

var closures = []
var j = 0
while (j < 3) {
  var k = j
  closures.add(Fn.new { k })
  j = j + 1
}
System.print(closures[0].call() + closures[2].call()) // expect: 2
