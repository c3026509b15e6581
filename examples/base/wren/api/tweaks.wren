// Module base/api/tweaks: how Wren mods change engine XML files. A mod registers a function
// for one file, and the framework calls it with the file's parsed tree each time the engine
// loads that file:
//
//   import "base/api/tweaks" for Tweaks
//   Tweaks.xml("settings/demo", "xml") {|root| root["volume"] = "10" }
//
// Tweaks of one file run in the order they were registered, so in mod load order, one after
// the other on one tree. A tweak that fails changes nothing and is logged, and the others still
// apply: the file is parsed again and the tweaks run once more without the failed one, so none
// of its changes stays and no other tweak sees them. That costs one parse and one run of the
// other tweaks per failed tweak. Once a file's failures have cost more time than a parse for
// each of its tweaks, the rest of its tweaks run each on a copy of the tree instead (about a
// parse each), so that many failures between slow tweaks cost at most about twice that, not
// their number times the tweaks' time.
import "base/native" for Logger, XML
import "base/native/Utils_001" for Utils
import "base/native/Environment_001" for Environment

class Tweaks {
  // name, ext: the file's name and type as text ("settings/demo", "xml") or as "@" and 16
  // hexadecimal digits. fn: called with the file's document element (never its XML
  // declaration or a comment); changes it in place.
  static xml(name, ext, fn) {
    if (__tweaks == null) __tweaks = {}
    var key = Utils.normalise_hash(name) + Utils.normalise_hash(ext)
    if (!__tweaks.containsKey(key)) __tweaks[key] = []
    // The mod whose code registers the tweak, named when the tweak fails.
    var mod = Environment.mod_directory_at_depth(1)[5..-1]
    __tweaks[key].add([mod, name, fn])
  }

  // The element a tweak works on: the first one that is no declaration, comment or processing
  // instruction. The parser puts what follows a leading declaration or comment below it, so
  // the children of those are searched before their siblings. The whole tree, declaration and
  // comments included, is still what is written back.
  static documentElement(node) {
    while (node != null) {
      var name = node.name
      if (!name.startsWith("?") && !name.startsWith("!")) return node
      var inner = documentElement(node.first_child)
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
    var failed = {}
    var root = null
    var start = System.clock
    var budget = null
    while (root == null) {
      root = XML.try_parse(text)
      if (budget == null) budget = (System.clock - start) * tweaks.count
      if (root == null) {
        warn_("[base] %(tweaks[0][1]) is not well-formed XML: not tweaked")
        return text
      }
      if (documentElement(root) == null) {
        root.delete()
        warn_("[base] %(tweaks[0][1]) holds no element: not tweaked")
        return text
      }
      if (failed.count > 0 && System.clock - start > budget) {
        root = runOnCopies_(tweaks, failed, root)
      } else {
        var failure = runInPlace_(tweaks, failed, root)
        if (failure != null) {
          // Its half-done changes go with the tree; the next round starts from the text.
          root.delete()
          root = null
          failed[failure] = true
        }
      }
    }
    // Nothing applied: the engine gets its own text, not the same tree written anew.
    var result = failed.count == tweaks.count ? text : root.string
    root.delete()
    return result
  }

  // Runs the tweaks that have not failed yet on `root`'s document element, in order, up to the
  // first that fails: its index (it is logged), or null when all finished.
  static runInPlace_(tweaks, failed, root) {
    var element = documentElement(root)
    for (i in 0...tweaks.count) {
      if (!failed.containsKey(i)) {
        var error = run_(tweaks[i], element)
        if (error != null) {
          fail_(tweaks[i], error)
          return i
        }
      }
    }
    return null
  }

  // Runs each tweak that has not failed yet on a copy of the tree, which replaces the tree when
  // the tweak finishes; returns the final tree.
  static runOnCopies_(tweaks, failed, root) {
    for (i in 0...tweaks.count) {
      if (!failed.containsKey(i)) {
        var copy = root.clone()
        var error = run_(tweaks[i], documentElement(copy))
        if (error == null) {
          root.delete()
          root = copy
        } else {
          copy.delete()
          failed[i] = true
          fail_(tweaks[i], error)
        }
      }
    }
    return root
  }

  // Runs one tweak in a fiber of its own: its error, or null when it finished. A tweak that
  // yields is left unfinished, so it fails too (its error may be any value).
  static run_(tweak, element) {
    var fiber = Fiber.new { tweak[2].call(element) }
    fiber.try()
    var error = fiber.error
    if (error == null && !fiber.isDone) error = "it did not finish: it yielded or suspended"
    return error
  }

  static fail_(tweak, error) {
    warn_("[base] the tweak of %(tweak[1]) by mod '%(tweak[0])' failed: %(error)")
  }

  // Every problem this module reports goes through here.
  static warn_(text) { Logger.warning(text) }
}
