// String: byte indexing, code points, searching, slicing, split/replace/trim.
var s = "aé€"
System.print(s.byteCount_) // expect: 6
System.print(s.count) // expect: 3
System.print(s[1]) // expect: é
System.print(s[2].bytes.toList) // expect: [169]
System.print(s.codePoints.toList) // expect: [97, 233, 8364]
System.print(s.codePoints[2]) // expect: -1
System.print("héllo"[0..1]) // expect: hé
System.print("héllo"[-1..0]) // expect: olléh
System.print("hello"[1...3]) // expect: el
System.print("hello"[5..-1]) // expect: 
System.print("hello".indexOf("l")) // expect: 2
System.print("hello".indexOf("l", 3)) // expect: 3
System.print("hello".indexOf("z")) // expect: -1
System.print("hello".contains("ell")) // expect: true
System.print("hello".startsWith("he")) // expect: true
System.print("hello".endsWith("lo")) // expect: true
System.print("a,,b,".split(",")) // expect: [a, , b, ]
System.print("".split(",").count) // expect: 1
System.print("a-b-c".replace("-", "+")) // expect: a+b+c
System.print("  hi \t\n".trim() + "|") // expect: hi|
System.print("xxhixx".trimStart("x")) // expect: hixx
System.print("xxhixx".trimEnd("x")) // expect: xxhi
System.print("ab" * 3) // expect: ababab
System.print("a" * 0 == "") // expect: true
System.print("ab" + "cd") // expect: abcd
System.print(String.fromCodePoint(8364)) // expect: €
System.print(String.fromByte(65)) // expect: A
System.print("abc".toList) // expect: [a, b, c]
System.print("a\xe2\x82b".toList.count) // expect: 3
System.print("abc".map {|c| c + c }.join("-")) // expect: aa-bb-cc
System.print("abc" == "abc") // expect: true
System.print("abc".isEmpty) // expect: false
System.print("".isEmpty) // expect: true
System.print("abc".bytes[1]) // expect: 98
System.print("abc".iterate(null)) // expect: 0
System.print("x".iterate(0)) // expect: false
System.print("a" < "b") // expect runtime error: String does not implement '<(_)'.
