// Module base/api/tweaks: how Wren mods change engine XML files. A mod registers a function
// for one file, and the framework calls it with the file's parsed tree each time the engine
// loads that file:
//
//   import "base/api/tweaks" for Tweaks
//   Tweaks.xml("settings/demo", "xml") {|root| root["volume"] = "10" }
//
// Tweaks of one file run in the order they were registered, so in mod load order. Each one
// works on a copy of the tree: a tweak that fails changes nothing and is logged, and the
// others still apply.
import "base/native" for Logger, XML
import "base/native/Utils_001" for Utils
import "base/native/Environment_001" for Environment

class Tweaks {
  // name, ext: the file's name and type as text ("settings/demo", "xml") or as "@" and 16
  // hexadecimal digits. fn: called with the file's document element (never its XML
  // declaration); changes it in place.
  static xml(name, ext, fn) {
    if (__tweaks == null) __tweaks = {}
    var key = Utils.normalise_hash(name) + Utils.normalise_hash(ext)
    if (!__tweaks.containsKey(key)) __tweaks[key] = []
    // The mod whose code registers the tweak, named when the tweak fails.
    var mod = Environment.mod_directory_at_depth(1)[5..-1]
    __tweaks[key].add([mod, name, fn])
  }

  // The element a tweak works on: the first one that is no declaration, comment or processing
  // instruction. The parser puts what follows an XML declaration below the declaration, so
  // its children are searched before its siblings. The whole tree, declaration included, is
  // still what is written back.
  static documentElement(node) {
    while (node != null) {
      var name = node.name
      if (!name.startsWith("?") && !name.startsWith("!")) return node
      var inner = name.startsWith("?") ? documentElement(node.first_child) : null
      if (inner != null) return inner
      node = node.next
    }
    return null
  }

  // Called by BaseTweaker with the asset's hashes (16 hex digits each) and the engine's text.
  static apply(name, ext, text) {
    if (__tweaks == null) return text
    var tweaks = __tweaks["@%(name)@%(ext)"]
    if (tweaks == null) return text
    var root = XML.try_parse(text)
    if (root == null) {
      Logger.log("[base] %(tweaks[0][1]) is not well-formed XML: not tweaked")
      return text
    }
    for (tweak in tweaks) {
      var copy = root.clone()
      var fiber = Fiber.new { tweak[2].call(documentElement(copy)) }
      fiber.try()
      if (fiber.error == null) {
        root.delete()
        root = copy
      } else {
        copy.delete()
        Logger.log("[base] the tweak of %(tweak[1]) by mod '%(tweak[0])' failed: %(fiber.error)")
      }
    }
    var result = root.string
    root.delete()
    return result
  }
}
