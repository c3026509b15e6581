// Lexical forms: numbers, escapes, raw strings, comments and interpolation.
System.print(0x1F) // expect: 31
System.print(0x) // expect: 0
System.print(1e3) // expect: 1000
System.print(1.5e-3) // expect: 0.0015
System.print(0x7FFFFFFFFFFFFFFF) // expect: 9.2233720368548e+18
System.print("a\tb".count) // expect: 3
System.print("\x41\u00e9\U0001F600".bytes.count) // expect: 7
System.print("\u00e9") // expect: é
System.print("\%(not)") // expect: %(not)
System.print("quote \" backslash \\") // expect: quote " backslash \
System.print("\0".byteCount_) // expect: 1
System.print("""raw %(x) \n""") // expect: raw %(x) \n
var raw = """
  indented
    more
  """
System.print(raw) // expect:   indented
// expect:     more
System.print("""""".count) // expect: 0
/* block /* nested */ comment */ System.print("after") // expect: after
var a = 2
System.print("a=%(a), sum=%(a + 3), nested=%("in%(a * 10)ner")") // expect: a=2, sum=5, nested=in20ner
System.print("%(1)%(2)") // expect: 12
System.print(1.abs) // expect: 1
System.print(-2.abs) // expect: -2
System.print(1..3) // expect: 1..3
