import "./cycle_b" for B
var A = "a"
System.print("b saw %(B)")
