import "random" for Random
var r = Random.new(12345)
System.print(r.float()) // expect: 0.42174239565409
System.print(r.float()) // expect: 0.43244261718137
System.print(r.float()) // expect: 0.16727062165863
var ints = Random.new(12345)
System.print(ints.int()) // expect: 1811369796
System.print(ints.int()) // expect: 3310713053
System.print(Random.new(12345).shuffle((1..5).toList)) // expect: null
var list = (1..5).toList
Random.new(12345).shuffle(list)
System.print(list) // expect: [3, 1, 2, 4, 5]
var g = Random.new(12345)
System.print(g.sample((1..100).toList, 3)) // expect: [42, 43, 17]
System.print(g.sample((1..10).toList, 8)) // expect: [1, 4, 5, 2, 7, 8, 3, 10]
System.print(g.sample([1, 2, 3])) // expect: 2
System.print(g.int(-50)) // expect: -12
System.print(g.int(3, 4)) // expect: 3
System.print(Random.new([1, 2, 3]).int()) // expect: 269221892
System.print(Random.new(-1).int()) // expect: 155457047
System.print(Random.new(0).int()) // expect: 1887882396
System.print(Random.new(1).int()) // expect: 1887882396
System.print(Random.new(4294967301).int()) // expect: 865967245
System.print(Random.new(12345)) // expect: instance of Random
Random.new("") // expect runtime error: Sequence cannot be empty.
