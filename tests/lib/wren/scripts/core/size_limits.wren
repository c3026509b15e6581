// Sizes: a String holds at most 2^31 - 1 bytes and a List as many elements. A result past
// that is refused before anything is copied, as the runtime error "Out of memory." that a
// fiber catches; repeating an empty value any number of times is immediate.
var big = 2.pow(32) + 3
var cases = [
  Fn.new { "x" * big },                       // expect: Out of memory.
  Fn.new { "ab" * 2.pow(30) },                // expect: Out of memory.
  Fn.new { "abc" * 2.pow(53) },               // expect: Out of memory.
  Fn.new { ("" * 2.pow(40)).count },          // expect: 0
  Fn.new { "abc" * 7 },                       // expect: abcabcabcabcabcabcabc
  Fn.new { "é" * 3 },                         // expect: ééé
  Fn.new { [1] * 2.pow(31) },                 // expect: Out of memory.
  Fn.new { [1, 2] * 2.pow(30) },              // expect: Out of memory.
  Fn.new { [null] * big },                    // expect: Out of memory.
  Fn.new { ([] * 2.pow(40)).count },          // expect: 0
  Fn.new { [1, 2, 3] * 3 },                   // expect: [1, 2, 3, 1, 2, 3, 1, 2, 3]
  Fn.new { List.filled(2.pow(31), 0) },       // expect: Out of memory.
  Fn.new { List.filled(big, null) },          // expect: Out of memory.
  Fn.new { List.filled(1e300, 0) },           // expect: Out of memory.
  Fn.new { "x" * -1 },                        // expect: Count must be a non-negative integer.
  Fn.new { "x" * 1.5 },                       // expect: Count must be a non-negative integer.
  Fn.new { [1] * (1 / 0) },                   // expect: Count must be a non-negative integer.
  Fn.new { [1] * "2" },                       // expect: Count must be a non-negative integer.
]
for (body in cases) System.print(Fiber.new(body).try())

var repeated = "ab" * 3
System.print(repeated == "ababab") // expect: true
System.print({repeated: 1}["ababab"]) // expect: 1
System.print("still running") // expect: still running
