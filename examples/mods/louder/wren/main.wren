// louder: turns the volume in the engine's settings/demo.xml up to 10 as the engine loads it,
// through the framework's tweak registry (base/api/tweaks).
import "base/native" for Logger
import "base/api/tweaks" for Tweaks

Tweaks.xml("settings/demo", "xml") {|root|
  for (setting in root.element_children) {
    if (setting.name == "volume") {
      Logger.log("[louder] volume %(setting["value"]) turned up to 10")
      setting["value"] = "10"
    }
  }
}
