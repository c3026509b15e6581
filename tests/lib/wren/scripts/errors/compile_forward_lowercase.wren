System.print(value)
var value = 1 // expect error: Error at '1': Variable 'value' referenced before this definition (first use at line 1).
