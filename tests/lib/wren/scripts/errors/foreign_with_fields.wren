class HasFields {
  construct new() { _x = 1 }
}
foreign class F is HasFields {} // expect runtime error: Foreign class 'F' may not inherit from a class with fields.
