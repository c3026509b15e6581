// Map: value-type keys, iteration order, removal and printing.
var m = {}
for (i in 0..19) m[i] = i
System.print(m.keys.toList) // expect: [2, 10, 13, 16, 19, 7, 0, 4, 9, 12, 15, 17, 1, 3, 5, 8, 11, 14, 18, 6]
var s = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "é": 6, "ü": 7}
System.print(s.keys.toList) // expect: [é, three, four, five, two, ü, one]
var mixed = {1: "a", "a": 1, true: 2, null: 3, (1..2): 4, Num: 5}
System.print(mixed.keys.toList) // expect: [Num, 1, 1..2, a, true, null]
var z = {}
z[0] = "zero"
z[-0] = "minus"
System.print(z) // expect: {-0: minus, 0: zero}
System.print(m.count) // expect: 20
System.print(m.remove(5)) // expect: 5
System.print(m.remove(5)) // expect: null
System.print(m.containsKey(5)) // expect: false
System.print(m[6]) // expect: 6
System.print(m[100]) // expect: null
System.print({"k": "v"}) // expect: {k: v}
System.print({"k": "v"}.toList[0]) // expect: k:v
System.print({"a": 1}.values.toList) // expect: [1]
var range = {}
range[1..3] = "r"
System.print(range[1..3]) // expect: r
m.clear()
System.print(m.count) // expect: 0
System.print({}) // expect: {}
m[[]] = 1 // expect runtime error: Key must be a value type.
