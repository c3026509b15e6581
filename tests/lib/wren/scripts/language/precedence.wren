// Operator precedence, associativity and the logical operators' values.
System.print(2 + 3 * 4) // expect: 14
System.print((2 + 3) * 4) // expect: 20
System.print(10 - 4 - 3) // expect: 3
System.print(1 < 2 == true) // expect: true
System.print(1 is Num == true) // expect: true
System.print(1 | 2 ^ 3 & 4) // expect: 3
System.print(1 << 2 + 1) // expect: 8
System.print(true ? 1 : 2) // expect: 1
System.print(false ? 1 : true ? 2 : 3) // expect: 2
System.print(null || "x") // expect: x
var boom = 0
System.print(false && boom) // expect: false
System.print(1 && 2) // expect: 2
System.print(!true) // expect: false
System.print(!!null) // expect: false
System.print(-0) // expect: -0
System.print(~0) // expect: 4294967295
var a
var b
a = b = 5
System.print(a + b) // expect: 10
var x = 1
- 2
System.print(x) // expect: 1
var source = [1, 2, 3]
var list = source
  .map {|e| e * 2 }
  .toList
System.print(list) // expect: [2, 4, 6]
