// String-keyed maps: insert 50,000 keys, look up hits and misses, overwrite, remove half,
// then insert again into the table with its removed slots; four rounds.
var keys = []
var missing = []
for (i in 0...50000) {
  keys.add("entity_%(i)_name")
  missing.add("absent/%(i)")
}
var check = 0
for (round in 1..4) {
  var map = {}
  for (i in 0...keys.count) map[keys[i]] = i
  for (key in keys) check = check + map[key]
  for (key in missing) if (map.containsKey(key)) check = check + 1
  for (i in 0...keys.count) map[keys[i]] = map[keys[i]] + round
  var i = 0
  while (i < keys.count) {
    check = check + map.remove(keys[i])
    i = i + 2
  }
  for (key in missing) if (map[key] == null) check = check + 1
  for (i in 0...10000) map[missing[i]] = i
  check = check + map.count
}
System.print(check)
