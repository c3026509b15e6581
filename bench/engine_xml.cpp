// Engine-like XML texts for the tweak benchmarks.
#include "engine_xml.h"

namespace moxbench {

std::string engine_xml(std::mt19937& random, size_t size) {
  static const char* kinds[] = {"unit", "weapon", "effect", "sound", "anim", "material"};
  static const char* keys[] = {"name", "hp", "damage", "range", "file", "speed", "color",
                               "offset", "scale", "enabled"};
  std::string text = "<?xml version=\"1.0\"?>\n<tweak_data version=\"3\">\n";
  for (int record = 0; text.size() < size; ++record) {
    const char* kind = kinds[random() % 6];
    if (record % 7 == 0) text += "  <!-- " + std::string(kind) + " group " + std::to_string(record) + " -->\n";
    text += "  <" + std::string(kind);
    for (unsigned k = 0, n = 2 + random() % 5; k < n; ++k)
      text += " " + std::string(keys[(record + k) % 10]) + "=\"" + std::to_string(random() % 10000) + "\"";
    text += ">\n";
    for (unsigned c = 0, n = random() % 4; c < n; ++c) {
      text += "    <param key=\"" + std::string(keys[random() % 10]) + "\" value=\"" +
              std::to_string(random() % 100000) + "\"";
      if (random() % 3 == 0)
        text += ">\n      <entry id=\"" + std::to_string(c) + "\"/>\n    </param>\n";
      else
        text += "/>\n";
    }
    text += "  </" + std::string(kind) + ">\n";
  }
  return text + "</tweak_data>\n";
}

}  // namespace moxbench
