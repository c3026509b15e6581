var parts = []
for (i in 1..200000) parts.add("item%(i)")
var joined = parts.join(",")
var equal = 0
for (i in 0...parts.count) {
  if (parts[i] == "item%(i + 1)") equal = equal + 1
}
var built = ""
for (i in 1..20000) built = built + "x"
System.print(joined.count + equal + built.count)
