var keys = []
for (i in 1..100000) keys.add("key%(i)")
var map = {}
for (key in keys) map[key] = key.count
var sum = 0
for (key in keys) sum = sum + map[key]
for (key in keys) map.remove(key)
System.print(sum + map.count)
