var a = "\q" // expect error: Error: Invalid escape character 'q'.
var b = 1e // expect error: Error: Unterminated scientific notation.
var c = $ // expect error: Error: Invalid character '$'.
var d = "\x4" // expect error: Error: Incomplete byte escape sequence.
var e = 1e999 // expect error: Error: Number literal was too large (8).
