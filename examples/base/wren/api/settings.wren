// Module base/api/settings: a mod's settings, as the player set them. A mod declares them in
// its mod.txt, "setting: volume = 7 | Music volume, 0 to 10", and the player's values are in
// mods/settings/<id>.txt, "volume = 9":
//
//   import "base/api/settings" for Settings
//   var volume = Settings.mine["volume"]          // or Settings.of("louder")["volume"]
//
// base.lua reads the same files by the same rules, so Lua's mod.settings holds the same values.
// Only base.lua writes the file when it is missing (Wren has no way to write files); until
// then the defaults apply here too.
import "base/native" for Logger, IO
import "base/native/Environment_001" for Environment

class Settings {
  // A new map from key to value (a Num, a Bool or a String) of the mod `id`'s settings: the
  // declared defaults, replaced by the player's values. Empty for a mod that declares none.
  static of(id) {
    if (__read == null) __read = {}
    if (!__read.containsKey(id)) __read[id] = load(id)
    var copy = {}
    for (entry in __read[id]) copy[entry.key] = entry.value
    return copy
  }

  // The settings of the mod whose code asks.
  static mine { of(Environment.mod_directory_at_depth(1)[5..-1]) }

  // Every problem this module reports is a warning; what is worth knowing but no problem is not.
  static warn(text) { Logger.warning("[base] " + text) }
  static note(text) { Logger.log("[base] " + text) }

  // mod.txt and the settings file are small; bigger ones are mistakes, not read at all.
  static maxBytes { 64 * 1024 }

  // A key: a letter or "_", then letters, digits and "_" (ASCII), as base.lua's pattern has it.
  static isKey(text) {
    if (text.count == 0) return false
    var i = 0
    for (b in text.bytes) {
      var letter = (b >= 65 && b <= 90) || (b >= 97 && b <= 122) || b == 95
      if (!letter && !(i > 0 && b >= 48 && b <= 57)) return false
      i = i + 1
    }
    return true
  }

  // Plain decimals only ("12", "-3", "0.25"), the numbers base.lua accepts too.
  static isNumber(text) {
    var digits = 0
    var fraction = -1
    var i = 0
    for (b in text.bytes) {
      if (b == 45 && i == 0) {
      } else if (b >= 48 && b <= 57) {
        if (fraction >= 0) fraction = fraction + 1 else digits = digits + 1
      } else if (b == 46 && fraction < 0 && digits > 0) {
        fraction = 0
      } else {
        return false
      }
      i = i + 1
    }
    return digits > 0 && fraction != 0
  }

  // `text` as a value of the type of `default`, or null when it is none.
  static valueOf(default, text) {
    if (default is Num) return isNumber(text) ? Num.fromString(text) : null
    if (default is Bool) return text == "true" ? true : (text == "false" ? false : null)
    return text
  }

  static typeName(default) {
    if (default is Num) return "a number"
    if (default is Bool) return "true or false"
    return "a text"
  }

  // "key = rest" as [key, rest], or null. Strings are cut at byte offsets, which indexOf gives;
  // count is in characters, so the end is the byte count.
  static assignment(text) {
    var equals = text.indexOf("=")
    if (equals < 0) return null
    var key = text[0...equals].trim()
    if (!isKey(key)) return null
    return [key, text[equals + 1...text.bytes.count].trim()]
  }

  // The file's lines with their numbers, blank lines and "#" comments left out.
  static numberedLines(text) {
    var result = []
    var number = 0
    for (line in text.split("\n")) {
      number = number + 1
      line = line.trim()
      if (line != "" && !line.startsWith("#")) result.add([number, line])
    }
    return result
  }

  // The declared settings of mod.txt's "setting:" lines: key -> [default, text].
  static declaredOf(id) {
    var path = "mods/%(id)/mod.txt"
    var text = IO.try_read(path, maxBytes)
    var declared = {}
    if (text == null) return declared
    for (numbered in numberedLines(text)) {
      var line = numbered[1]
      var colon = line.indexOf(":")
      if (colon > 0 && line[0...colon].trim() == "setting") {
        var where = "%(path):%(numbered[0]): "
        var pair = assignment(line[colon + 1...line.bytes.count].trim())
        if (pair == null) {
          warn(where + "not a 'setting: key = default | description' line, ignored")
        } else if (declared.containsKey(pair[0])) {
          warn(where + "the setting '%(pair[0])' is declared again, ignored")
        } else {
          var bar = pair[1].indexOf("|")
          var shown = bar < 0 ? pair[1] : pair[1][0...bar].trim()
          var default = valueOf(true, shown)
          if (default == null) default = valueOf(0, shown)
          if (default == null) default = shown
          declared[pair[0]] = [default, shown]
        }
      }
    }
    return declared
  }

  // The settings of the mod `id`, read from its two files.
  static load(id) {
    var declared = declaredOf(id)
    var values = {}
    for (entry in declared) values[entry.key] = entry.value[0]
    if (declared.count == 0) return values
    var path = "mods/settings/%(id).txt"
    var text = IO.try_read(path, maxBytes)
    if (text != null) {
      applyPlayerValues(id, path, text, declared, values)
    } else if (IO.info(path) == "none") {
      // Not a problem: base.lua writes the file with these very defaults.
      note("%(path) is missing: the defaults of mod '%(id)' apply")
    } else {
      warn("%(path) cannot be read: the defaults of mod '%(id)' apply")
    }
    return values
  }

  // Puts the values of the player's file `text` into `values`: every line that names a
  // declared setting for the first time, with a value of its type.
  static applyPlayerValues(id, path, text, declared, values) {
    var set = {}
    for (numbered in numberedLines(text)) {
      var where = "%(path):%(numbered[0]): "
      var pair = assignment(numbered[1])
      if (pair == null) {
        warn(where + "not a 'key = value' line, ignored")
      } else if (!declared.containsKey(pair[0])) {
        warn(where + "'%(pair[0])' is not a setting of mod '%(id)', ignored")
      } else if (set.containsKey(pair[0])) {
        warn(where + "'%(pair[0])' is set again, ignored")
      } else {
        set[pair[0]] = true
        var setting = declared[pair[0]]
        var parsed = valueOf(setting[0], pair[1])
        if (parsed == null) {
          warn(where + "'%(pair[1])' is not %(typeName(setting[0])): " +
               "%(pair[0]) keeps its default %(setting[1])")
        } else {
          values[pair[0]] = parsed
        }
      }
    }
  }
}
