// The example framework's Wren entry module (base/base). The loader starts the Wren VM with
// it. It loads the Wren part of every mod (mods/<id>/wren/main.wren, module <id>/main) in the
// same order as base.lua loads their Lua, and hands every engine XML file to the tweaks the
// mods registered through base/api/tweaks.
import "base/native" for Logger, IO
import "base/native/internal_001" for Internal
import "base/api/tweaks" for Tweaks
// Imported for its object that takes the Lua mods' asset claims (mod.replace_asset).
import "base/api/assets" for Assets

// What Wren needs of a mod's mod.txt: its dependencies and its scripts folder ("wren:").
class Mod {
  construct read(id, text) {
    _id = id
    _depends = []
    _scripts = "wren"
    for (line in text.split("\n")) {
      line = line.trim()
      var colon = line.indexOf(":")
      if (colon > 0 && !line.startsWith("#")) {
        var key = line[0...colon].trim()
        var value = line[colon + 1...line.count].trim()
        if (key == "depends") {
          for (dependency in value.split(",")) {
            if (dependency.trim() != "") _depends.add(dependency.trim())
          }
        } else if (key == "wren") {
          _scripts = value
        }
      }
    }
  }
  // The text of mods/<id>/mod.txt, or null when base.lua refuses it too: no regular file, or
  // over 64 KiB (a mistake, and parsing it would stall the first XML load).
  static metadata(id) { IO.try_read("mods/%(id)/mod.txt", 64 * 1024) }

  id { _id }
  depends { _depends }
  scripts { _scripts }
  entry { "mods/%(_id)/%(_scripts)/main.wren" }
}

class Mods {
  // Byte order, as base.lua's table.sort has it.
  static before(a, b) {
    var n = a.bytes.count < b.bytes.count ? a.bytes.count : b.bytes.count
    for (i in 0...n) {
      if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i]
    }
    return a.bytes.count < b.bytes.count
  }

  // The mods in load order: each after its dependencies, otherwise by id. Mods with a missing
  // dependency or in a circle are left out (base.lua logs why).
  static ordered() {
    var found = {}
    var ids = []
    for (id in IO.listDirectory("mods", true)) {
      var text = id == "base" ? null : Mod.metadata(id)
      if (text != null) {
        found[id] = Mod.read(id, text)
        ids.add(id)
      }
    }
    ids.sort {|a, b| before(a, b) }
    var order = []
    var state = {}
    var visit = null
    visit = Fn.new {|id|
      if (state[id] == "done") return true
      if (state[id] == "visiting" || state[id] == "refused") return false
      state[id] = "visiting"
      var ok = true
      for (dependency in found[id].depends) {
        if (!found.containsKey(dependency) || !visit.call(dependency)) ok = false
      }
      state[id] = ok ? "done" : "refused"
      if (ok) order.add(found[id])
      return ok
    }
    for (id in ids) visit.call(id)
    return order
  }
}

var loaded = []
var failed = {}
for (mod in Mods.ordered()) {
  if (mod.depends.any {|dependency| failed.containsKey(dependency) }) {
    failed[mod.id] = true
  } else {
    // Every mod's folder is registered, with an entry module or not: the mods that depend on
    // it may import its other modules. Inside the fiber, so that a scripts folder outside the
    // mod fails that mod alone.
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
