System.print("loading greeter")
class Greeter {
  static greet(name) { "Hello, %(name)" }
}
var greeting = "hi"
