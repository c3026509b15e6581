// Equal strings that are different objects, strings of the same length that differ only at
// the end, and strings of other lengths.
var a = "a string of some length to compare"
var same = "a string of some length" + " to compare"
var late = "a string of some length to comparE"
var short = "short"
var count = 0
for (i in 1..1000000) {
  if (a == a) count = count + 1
  if (a == same) count = count + 1
  if (a == late) count = count + 1
  if (a == short) count = count + 1
  if (a != same) count = count + 1
  if (late != a) count = count + 1
}
System.print(count)
