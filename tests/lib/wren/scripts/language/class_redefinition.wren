// A class definition that runs more than once (here inside a function) binds its methods
// against each run's own superclass: fields and super calls follow that superclass.
class Small {
  construct new() {}
  describe { "small" }
}
class Wide {
  construct new() {
    _a = 1
    _b = 2
    _c = 3
  }
  describe { "wide %(_a + _b + _c)" }
}
var derive = Fn.new {|base|
  class Derived is base {
    construct new(x) {
      super()
      _x = x
    }
    x { _x }
    describe { "%(super.describe) + %(_x)" }
    later { Fn.new { _x * 10 } }
  }
  return Derived
}
var FromWide = derive.call(Wide)
var FromSmall = derive.call(Small)
System.print(FromWide.new(5).describe) // expect: wide 6 + 5
System.print(FromSmall.new(7).describe) // expect: small + 7
System.print(FromSmall.new(7).later.call()) // expect: 70
System.print(FromWide.new(4).later.call()) // expect: 40
