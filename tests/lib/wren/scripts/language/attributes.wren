// Runtime attributes on classes and methods.
#!key
#!group(a = 1, a = 2, b = name)
#ignored
class X {
  #!doc = "getter"
  value { 1 }
  construct new() {}
}
System.print(X.attributes.self[null]["key"]) // expect: [null]
System.print(X.attributes.self["group"]["a"]) // expect: [1, 2]
System.print(X.attributes.self["group"]["b"]) // expect: [name]
System.print(X.attributes.self.containsKey("ignored")) // expect: false
System.print(X.attributes.methods["value"]["null"]) // expect: null
System.print(X.attributes.methods["value"][null]["doc"]) // expect: [getter]
class Y {}
System.print(Y.attributes) // expect: null
