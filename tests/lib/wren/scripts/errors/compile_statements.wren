break // expect error: Error at 'break': Cannot use 'break' outside of a loop.
class A {
  construct new() {
    return 1 // expect error: Error at 'return': A constructor cannot return a value.
  }
  foo() {}
  foo() {} // expect error: Error at ')': Class A already defines a method 'foo()'.
}
System.print(this) // expect error: Error at 'this': Cannot use 'this' outside of a method.
_field = 1 // expect error: Error at '_field': Cannot reference a field outside of a class definition.
if (true) var x = 1 // expect error: Error at 'var': Expected expression.
