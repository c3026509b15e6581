var map = {}
for (i in 1..200000) map[i * 1.5] = i
var sum = 0
for (i in 1..200000) sum = sum + map[i * 1.5]
for (i in 1..200000) map.remove(i * 1.5)
System.print(sum + map.count)
