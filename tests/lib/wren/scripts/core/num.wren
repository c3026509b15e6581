// Num: formatting, parsing, arithmetic, bitwise conversion and math helpers.
System.print(100.0) // expect: 100
System.print(0.1 + 0.2) // expect: 0.3
System.print(2 / 3) // expect: 0.66666666666667
System.print(1e13) // expect: 10000000000000
System.print(1e14) // expect: 1e+14
System.print(123456789012345) // expect: 1.2345678901234e+14
System.print(0.00001) // expect: 1e-05
System.print(2.5e-7) // expect: 2.5e-07
System.print(Num.pi) // expect: 3.1415926535898
System.print(Num.largest) // expect: 1.7976931348623e+308
System.print(Num.smallest) // expect: 2.2250738585072e-308
System.print(1 / 0) // expect: infinity
System.print(-1 / 0) // expect: -infinity
System.print(0 / 0) // expect: nan
System.print(-5.5 % 2) // expect: -1.5
System.print(-1 & 0xFF) // expect: 255
System.print(5e9 | 0) // expect: 705032704
System.print(1e20 | 0) // expect: 0
System.print(1 << 32) // expect: 1
System.print(-1 >> 28) // expect: 15
System.print(2.5.round) // expect: 3
System.print((-2.5).round) // expect: -3
System.print(1.5.fraction) // expect: 0.5
System.print((-3).fraction) // expect: -0
System.print((-3.7).truncate) // expect: -3
System.print(Num.nan.min(1)) // expect: 1
System.print(1.min(Num.nan)) // expect: nan
System.print(5.clamp(1, 3)) // expect: 3
System.print((-8).pow(1 / 3)) // expect: nan
System.print(2.pow(10)) // expect: 1024
System.print(0.log) // expect: -infinity
System.print(1.isInteger) // expect: true
System.print((1 / 0).isInteger) // expect: false
System.print(Num.nan.isNan) // expect: true
System.print((-0).sign) // expect: 0
System.print(Num.fromString("  12  ")) // expect: 12
System.print(Num.fromString("0x1A")) // expect: 26
System.print(Num.fromString("1_000")) // expect: null
System.print(Num.fromString("   ")) // expect: 0
System.print(Num.fromString("")) // expect: null
System.print(Num.fromString("-0")) // expect: -0
System.print(Num.fromString("inf")) // expect: infinity
System.print(0 == -0) // expect: true
System.print(Object.same(0, -0)) // expect: false
System.print(Object.same(Num.nan, Num.nan)) // expect: true
System.print(Num.nan == Num.nan) // expect: false
System.print(1 == "1") // expect: false
System.print(Num.maxSafeInteger) // expect: 9.007199254741e+15
System.print(2.pow(53)) // expect: 9.007199254741e+15
System.print(3.atan(4)) // expect: 0.64350110879328
System.print(Num.fromString("1e999abc")) // expect runtime error: Number literal is too large.
