// A small stand-in for the mod framework's Wren entry module: it rewrites one engine XML file as
// the engine loads it, supplies one asset from Wren, and publishes an object that Lua calls.
import "base/native" for Logger, IO, XML
import "base/native/DB_001" for DBManager, DBForeignFile
import "base/native/LuaInterface_001" for LuaInterface

Logger.log("base mod: Wren is running")

var Settings = IO.idstring_hash("settings/demo")

// Turns the volume up in settings/demo, through the XML class.
class BaseTweaker {
  static tweak(name, ext, text) {
    if (name != Settings) return text
    var root = XML.new(text)
    for (setting in root.element_children) {
      if (setting.name == "volume") setting["value"] = "10"
    }
    var result = root.string
    root.delete()
    Logger.log("base mod: tweaked settings/demo to %(result)")
    return result
  }
}

// Every open of the asset greetings/hello.txt gets text made in Wren.
class Greeter {
  construct new() { _opens = 0 }
  load_file(name, ext) {
    _opens = _opens + 1
    return DBForeignFile.from_string("hello from Wren, open number %(_opens)")
  }
  opens() { _opens }
}

var TheGreeter = Greeter.new()
DBManager.register_asset_hook("greetings/hello", "txt").wren_loader = TheGreeter

// Lua calls this as mox.wren_io.invoke("base", "greeter", nil, "opens").
LuaInterface.register_object("greeter", TheGreeter)
