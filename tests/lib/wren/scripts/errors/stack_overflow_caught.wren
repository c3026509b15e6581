// A fiber that recurses without end fails alone; its caller catches it and goes on, and deep
// but finite recursion still works.
class A {
  static f { f }
  static g(n) { g(n + 1) }
}
// Thirty locals per level, 10,000 levels.
class Deep {
  static down(n) {
    var a = n
    var b = a + 1
    var c = b + 1
    var d = c + 1
    var e = d + 1
    var f = e + 1
    var g = f + 1
    var h = g + 1
    var i = h + 1
    var j = i + 1
    var k = j + 1
    var l = k + 1
    var m = l + 1
    var o = m + 1
    var p = o + 1
    var q = p + 1
    var r = q + 1
    var s = r + 1
    var t = s + 1
    var u = t + 1
    var v = u + 1
    var w = v + 1
    var x = w + 1
    var y = x + 1
    var z = y + 1
    var aa = z + 1
    var bb = aa + 1
    var cc = bb + 1
    var dd = cc + 1
    var ee = dd + 1
    if (n == 0) return 0
    return 1 + down(n - 1) + (ee - dd - 1)
  }
}

var runaway = Fiber.new { A.f }
System.print(runaway.try()) // expect: Stack overflow.
System.print(runaway.isDone) // expect: true
System.print(runaway.error) // expect: Stack overflow.

System.print(Fiber.new { A.g(0) }.try()) // expect: Stack overflow.
var fn = null
fn = Fn.new { fn.call() }
System.print(Fiber.new { fn.call() }.try()) // expect: Stack overflow.

System.print(Deep.down(10000)) // expect: 10000
System.print(Fiber.new { Deep.down(10000) }.call()) // expect: 10000
System.print(Fiber.new { A.f }.try()) // expect: Stack overflow.
System.print("still running") // expect: still running
