// louder: turns the volume in the engine's settings/demo.xml up as the engine loads it,
// through the framework's tweak registry (base/api/tweaks), to the volume the player set in
// mods/settings/louder.txt (base/api/settings). A volume already higher stays.
import "base/native" for Logger
import "base/api/tweaks" for Tweaks
import "base/api/settings" for Settings

var target = Settings.mine["volume"]

Tweaks.xml("settings/demo", "xml") {|root|
  for (setting in root.element_children) {
    var volume = Num.fromString(setting["value"] || "")
    if (setting.name == "volume" && (volume == null || volume < target)) {
      Logger.log("[louder] volume %(setting["value"]) turned up to %(target)")
      setting["value"] = "%(target)"
    }
  }
}
