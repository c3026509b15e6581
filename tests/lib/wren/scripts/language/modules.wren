// Imports: relative resolution, aliases, single execution and cyclic imports.
// expect: loading greeter
import "../modules/greeter" for Greeter, greeting as hello
import "../modules/greeter" for Greeter as G2
System.print(Greeter.greet("you")) // expect: Hello, you
System.print(hello) // expect: hi
System.print(G2 == Greeter) // expect: true
import "../modules/cycle_a" for A
// expect: b saw b:null
System.print(A) // expect: a
{
  import "../modules/greeter" for greeting
  System.print(greeting) // expect: hi
}
