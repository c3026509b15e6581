var a = "once"
var a = "twice" // expect error: Error at '"twice"': Module variable is already defined.
System.print(undefinedThing) // expect error: Error at 'undefinedThing': Variable is used but not defined.
var early = later // expect error: Error at 'later': Variable is used but not defined.
