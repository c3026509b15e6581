// The example framework's Wren entry module (base/base). The loader starts the Wren VM with
// it. It loads the Wren part of every mod (mods/<id>/wren/main.wren, module <id>/main) in the
// same order as base.lua loads their Lua, and hands every engine XML file to the tweaks the
// mods registered through base/api/tweaks.
import "base/native" for Logger, IO
import "base/native/internal_001" for Internal
import "base/api/tweaks" for Tweaks
// Imported for its object that takes the Lua mods' asset claims (mod.replace_asset).
import "base/api/assets" for Assets

// Blanks as base.lua's patterns see them (%s: space, \t, \n, \v, \f, \r).
class Text {
  static isBlank(b) { b == 32 || (b >= 9 && b <= 13) }

  static hasBlank(text) {
    return text.contains(" ") || text.contains("\t") || text.contains("\r") ||
        text.contains("\n") || text.contains("\v") || text.contains("\f")
  }

  // `text` without blanks at either end. Unlike String.trim, which builds a list of the
  // characters to trim on every call, it costs two byte reads when there is nothing to trim,
  // which is nearly always; it runs for every line of every mod.txt.
  static trim(text) {
    var bytes = text.bytes
    var n = bytes.count
    if (n == 0 || (!isBlank(bytes[0]) && !isBlank(bytes[n - 1]))) return text
    var start = 0
    while (start < n && isBlank(bytes[start])) start = start + 1
    var end = n
    while (end > start && isBlank(bytes[end - 1])) end = end - 1
    return text[start...end]
  }
}

// Versions compare part by part (split at dots): numerically where both parts are numbers, so
// 1.10 comes after 1.9, otherwise as text; a missing part counts as 0, so 1.2 = 1.2.0. As in
// base.lua, which reports what does not fit; this side only has to agree with it.
class Version {
  static compare(a, b) {
    var x = a.split(".")
    var y = b.split(".")
    var n = x.count > y.count ? x.count : y.count
    for (i in 0...n) {
      var order = comparePart_(i < x.count ? x[i] : "0", i < y.count ? y[i] : "0")
      if (order != 0) return order
    }
    return 0
  }

  // Numbers by their digits, so no length of version loses precision.
  static comparePart_(a, b) {
    if (a == b) return 0
    var x = a.bytes
    var y = b.bytes
    var i = 0
    var j = 0
    if (isNumber_(x) && isNumber_(y)) {
      // Past the leading zeros, the longer number is the larger.
      while (i < x.count && x[i] == 48) i = i + 1
      while (j < y.count && y[j] == 48) j = j + 1
      if (x.count - i != y.count - j) return x.count - i < y.count - j ? -1 : 1
    }
    while (i < x.count && j < y.count) {
      if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1
      i = i + 1
      j = j + 1
    }
    if (i < x.count) return 1
    return j < y.count ? -1 : 0
  }

  static isNumber_(bytes) {
    if (bytes.count == 0) return false
    for (b in bytes) {
      if (b < 48 || b > 57) return false
    }
    return true
  }

  // Whether a mod of `version` meets every [operator, version] constraint; a mod without a
  // version meets none.
  static satisfies(version, constraints) {
    if (constraints.isEmpty) return true
    if (version == "") return false
    for (constraint in constraints) {
      if (!holds_(constraint[0], compare(version, constraint[1]))) return false
    }
    return true
  }

  static holds_(operator, order) {
    if (operator == ">=") return order >= 0
    if (operator == ">") return order > 0
    if (operator == "<=") return order <= 0
    if (operator == "<") return order < 0
    return order == 0
  }
}

// One entry of depends:, after: or conflicts:, "updater >= 1.2 < 2": an id, then any number
// of constraints, each an operator (>=, >, <=, <, =) and a version, blanks optional.
class Entry {
  construct new_(id, constraints) {
    _id = id
    _constraints = constraints
  }
  id { _id }
  constraints { _constraints }

  // The entry in `text` (trimmed), or null when it is none. The id is cut out with the
  // String's own searches, byte by byte only the constraints: most entries have none, and
  // this runs for every entry of every mod.txt.
  static parse(text) {
    var bytes = text.bytes
    var n = bytes.count
    var cut = n
    var at = text.indexOf("<")
    if (at >= 0) cut = at
    at = text.indexOf(">")
    if (at >= 0 && at < cut) cut = at
    at = text.indexOf("=")
    if (at >= 0 && at < cut) cut = at
    var id = cut == n ? text : Text.trim(text[0...cut])
    if (id == "" || Text.hasBlank(id)) return null
    var constraints = []
    var i = cut
    while (i < n) {
      var first = bytes[i]
      if (first != 60 && first != 61 && first != 62) return null   // < = >
      var start = i
      i = i + 1
      if (first != 61 && i < n && bytes[i] == 61) i = i + 1
      var operator = text[start...i]
      i = blanks_(bytes, i, n)
      start = i
      i = word_(bytes, i, n)
      if (i == start) return null
      constraints.add([operator, text[start...i]])
      i = blanks_(bytes, i, n)
    }
    return Entry.new_(id, constraints)
  }

  // The end of the run of bytes from `i` on that are neither blanks nor < = >.
  static word_(bytes, i, n) {
    while (i < n) {
      var b = bytes[i]
      if (Text.isBlank(b) || b == 60 || b == 61 || b == 62) return i
      i = i + 1
    }
    return n
  }

  static blanks_(bytes, i, n) {
    while (i < n && Text.isBlank(bytes[i])) i = i + 1
    return i
  }
}

// What Wren needs of a mod's mod.txt: its version, dependencies, order and conflict entries,
// and its scripts folder ("wren:").
class Mod {
  construct read(id, text) {
    _id = id
    _version = ""
    _depends = []
    _requires = []
    _after = []
    _conflicts = []
    _readable = true
    _scripts = "wren"
    // Each key is found with the String's own search instead of going through the file line
    // by line in Wren: a big mod list has thousands of these files, and most of their lines
    // hold no key read here. `at` must then start a "key:" line, as base.lua's pattern has it.
    var bytes = text.bytes
    for (key in ["depends", "after", "conflicts", "version", "wren"]) {
      var at = text.indexOf(key)
      while (at >= 0) {
        var value = Mod.valueAt_(text, bytes, at, key.count)
        if (value == null) {
        } else if (key == "version") {
          _version = value
        } else if (key == "wren") {
          _scripts = value
        } else {
          readEntries_(key, value)
        }
        at = text.indexOf(key, at + 1)
      }
    }
  }

  // The value of the line whose key is the `length` bytes at `at`, or null when they are no key:
  // something other than blanks before them on their line, or no colon after them.
  static valueAt_(text, bytes, at, length) {
    var i = at - 1
    while (i >= 0 && bytes[i] != 10 && Text.isBlank(bytes[i])) i = i - 1
    if (i >= 0 && bytes[i] != 10) return null
    var n = bytes.count
    i = at + length
    while (i < n && bytes[i] != 10 && Text.isBlank(bytes[i])) i = i + 1
    if (i >= n || bytes[i] != 58) return null   // :
    var end = text.indexOf("\n", i + 1)
    return Text.trim(end < 0 ? text[i + 1..-1] : text[i + 1...end])
  }

  // An entry that cannot be read keeps the mod out, as base.lua does (and reports).
  readEntries_(key, value) {
    for (text in value.contains(",") ? value.split(",") : [value]) {
      text = Text.trim(text)
      if (text != "") {
        var entry = Entry.parse(text)
        if (entry == null || (key == "after" && !entry.constraints.isEmpty)) {
          _readable = false
        } else if (key == "depends") {
          _requires.add(entry)
          _depends.add(entry.id)
        } else if (key == "after") {
          _after.add(entry.id)
        } else {
          _conflicts.add(entry)
        }
      }
    }
  }

  // The text of mods/<id>/mod.txt, or null when base.lua refuses it too: no regular file, or
  // over 64 KiB (a mistake, and parsing it would stall the first XML load).
  static metadata(id) { IO.try_read("mods/" + id + "/mod.txt", 64 * 1024) }

  id { _id }
  version { _version }
  depends { _depends }
  requires { _requires }
  after { _after }
  conflicts { _conflicts }
  readable { _readable }
  scripts { _scripts }
  folder { "mods/" + _id + "/" + _scripts }
  entry { folder + "/main.wren" }
}

class Mods {
  // mods/disabled.txt as a map id -> true; read as base.lua reads it (at most 1 MiB, one id
  // a line, # comments), which reports a list it cannot read.
  static disabled() {
    var off = {}
    var text = IO.try_read("mods/disabled.txt", 1024 * 1024)
    if (text == null) return off
    for (line in text.split("\n")) {
      line = Text.trim(line)
      if (line != "" && !line.startsWith("#")) off[line] = true
    }
    return off
  }

  // The mods in load order: each after its dependencies and, when they load, after the mods it
  // names in after:; otherwise by id. Decided as base.lua decides, which logs every mod it
  // leaves out and every after: entry it drops.
  static ordered() {
    var off = disabled()
    var found = {}
    var ids = []
    for (id in IO.listDirectory("mods", true)) {
      var text = id == "base" || off.containsKey(id) ? null : Mod.metadata(id)
      if (text != null) {
        found[id] = Mod.read(id, text)
        ids.add(id)
      }
    }
    // Byte order, as base.lua's table.sort has it.
    Internal.sort_bytewise(ids)
    return order_(found, ids, refused_(found, ids))
  }

  // The ids of the mods that cannot load, as a map id -> true: unreadable entries, a conflict
  // with an installed enabled mod, a dependency missing, unfitting, refused or in a circle.
  // The walk keeps its own stack (path, and at[depth] for the next dependency to try of each
  // mod on it), so a chain of thousands of mods cannot overflow the fiber's.
  static refused_(found, ids) {
    var refused = {}
    for (id in ids) {
      if (!found[id].readable || conflicting_(found, id)) refused[id] = true
    }
    var state = {}
    var path = []
    var at = []
    for (root in ids) {
      var result = reach_(root, state, path, at, refused)
      while (!path.isEmpty) {
        var depth = path.count - 1
        var id = path[depth]
        var requires = found[id].requires
        // The dependency this mod waited for has just been settled.
        if (result == false) refused[id] = true
        result = null
        var entered = false
        while (!refused.containsKey(id) && at[depth] < requires.count) {
          var entry = requires[at[depth]]
          at[depth] = at[depth] + 1
          var other = found[entry.id]
          if (other == null || !Version.satisfies(other.version, entry.constraints)) {
            refused[id] = true
          } else {
            var settled = reach_(entry.id, state, path, at, refused)
            if (settled == null) {
              entered = true
              break
            }
            if (!settled) refused[id] = true
          }
        }
        if (!entered) {
          path.removeAt(-1)
          at.removeAt(-1)
          state[id] = "done"
          result = !refused.containsKey(id)
        }
      }
    }
    return refused
  }

  // Whether the mod `id` lists an installed, enabled mod (of a fitting version) under
  // conflicts:. That mod loads; the one that declares the conflict stays out.
  static conflicting_(found, id) {
    for (entry in found[id].conflicts) {
      var other = found[entry.id]
      if (entry.id != id && other != null && Version.satisfies(other.version, entry.constraints)) {
        return true
      }
    }
    return false
  }

  // Settles `id` at once (true: it loads, false: it is refused), or enters it: null. A mod met
  // again while it waits closes a circle: every mod on the path from it on is refused.
  static reach_(id, state, path, at, refused) {
    if (state[id] == "done") return !refused.containsKey(id)
    if (state[id] == "visiting") {
      for (i in path.indexOf(id)...path.count) refused[path[i]] = true
      return false
    }
    state[id] = "visiting"
    path.add(id)
    at.add(0)
    return null
  }

  // Whether `to` is reached from `from` along `edges` (id -> ids that load before it).
  static reaches_(edges, from, to) {
    var seen = {from: true}
    var stack = [from]
    while (!stack.isEmpty) {
      var id = stack.removeAt(-1)
      if (id == to) return true
      for (other in edges[id]) {
        if (!seen.containsKey(other)) {
          seen[other] = true
          stack.add(other)
        }
      }
    }
    return false
  }

  // Depth-first in id order over the mods that load, each after what it depends on and the
  // after: entries that close no circle (taken in id order, as base.lua takes them).
  static order_(found, ids, refused) {
    var edges = {}
    for (id in ids) {
      if (!refused.containsKey(id)) edges[id] = found[id].depends.toList
    }
    for (id in ids) {
      if (edges.containsKey(id)) {
        for (other in found[id].after) {
          if (edges.containsKey(other) && !reaches_(edges, other, id)) edges[id].add(other)
        }
      }
    }
    var order = []
    var entered = {}
    for (root in ids) {
      if (edges.containsKey(root) && !entered.containsKey(root)) {
        entered[root] = true
        var path = [root]
        var at = [0]
        while (!path.isEmpty) {
          var depth = path.count - 1
          var before = edges[path[depth]]
          if (at[depth] < before.count) {
            var other = before[at[depth]]
            at[depth] = at[depth] + 1
            if (!entered.containsKey(other)) {
              entered[other] = true
              path.add(other)
              at.add(0)
            }
          } else {
            at.removeAt(-1)
            order.add(found[path.removeAt(-1)])
          }
        }
      }
    }
    return order
  }
}

var loaded = []
var failed = {}
for (mod in Mods.ordered()) {
  if (!failed.isEmpty && mod.depends.any {|dependency| failed.containsKey(dependency) }) {
    failed[mod.id] = true
  } else if (IO.info(mod.folder) == "dir") {
    // Every mod's Wren folder is registered, with an entry module or not: the mods that depend
    // on it may import its other modules. Inside the fiber, so that a scripts folder outside
    // the mod fails that mod alone. A mod without one (most have none) has nothing to register
    // or import, and costs one look at its folder.
    var entry = IO.info(mod.entry) == "file"
    var fiber = Fiber.new {
      Internal.register_mod_v1(mod.id, mod.scripts)
      if (entry) IO.dynamic_import("__raw_force_load/%(mod.id)/main")
    }
    fiber.try()
    // An entry that yields is left unfinished: it counts as failed, or the mods after it
    // would load on top of half of it. The error may be any value, the report takes a text.
    var error = fiber.error
    if (error == null && !fiber.isDone) error = "it did not finish: it yielded or suspended"
    if (error == null) {
      if (entry) loaded.add(mod.id)
    } else {
      failed[mod.id] = true
      Internal.warn_bad_mod("%(mod.id)/main", "%(error)")
    }
  }
}
Logger.log("[base] %(loaded.count) Wren mods loaded, in this order: %(loaded.join(", "))")

class BaseTweaker {
  static tweak(name, ext, text) { Tweaks.apply(name, ext, text) }
}
