// The XML class on adversarial texts, in the stand-in game with the loader: one element with
// 100,000 attributes (about 1.4 MB, refused before parsing), the same attributes on elements of
// the most an element may hold, a 100,000-deep nest, 100,000 siblings and a 1.4 MB name, each
// parsed, cloned, serialised and deleted, CPU milliseconds timed inside Wren (best of the runs).
// Every figure must stay under 100 ms: the VM lock is held throughout and native code cannot be
// interrupted. Not a test.

// usage: xml_bounds_bench [runs (default 3)]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "game_folder.h"

namespace {

// Each figure logs "BENCH <name> <milliseconds>"; "CHECK <what>" when a result is wrong.
const char kBench[] = R"wren(
import "base/native" for Logger, XML

class Bench {
  static time(name, fn) {
    var start = System.clock
    var result = fn.call()
    Logger.log("BENCH %(name) %((System.clock - start) * 1000)")
    return result
  }
  static check(what, ok) {
    if (!ok) Logger.log("CHECK %(what)")
  }

  static shapes(name, text, count) {
    var root = time("%(name)_parse", Fn.new { XML.new(text) })
    var copy = time("%(name)_clone", Fn.new { root.clone() })
    var out = time("%(name)_string", Fn.new { copy.string })
    check("%(name) round trip", out.count > text.count / 2)
    time("%(name)_delete", Fn.new { root.delete() })
    copy.delete()
  }

  static run() {
    var n = 100000
    var attributes = (0...n).map {|i| " a%(i)=\"%(1000 + i % 9000)\"" }.join()
    var wide = "<r" + attributes + "/>"
    Logger.log("SIZE wide %(wide.bytes.count)")
    var refused = time("wide_try_parse", Fn.new { XML.try_parse(wide) })
    check("the wide text is refused", refused == null)
    time("wide_new", Fn.new { Fiber.new { XML.new(wide) }.try() })

    // The same attributes, 256 to an element: the most the class accepts.
    var tags = []
    var i = 0
    while (i < n) {
      var end = (i + 256).min(n)
      tags.add("<e" + (i...end).map {|k| " a%(k)=\"%(1000 + k % 9000)\"" }.join() + "/>")
      i = end
    }
    shapes("full_elements", "<r>" + tags.join() + "</r>", n)
    var full = XML.new(tags[0])
    time("set_on_a_full_element_x10000", Fn.new {
      for (k in 0...10000) full["a%(k % 256)"] = "v"
    })

    shapes("deep", "<a>" * n + "</a>" * n, n)
    shapes("siblings", "<r>" + "<e/>" * n + "</r>", n)
    var chunk = "n" * 1000
    shapes("long_name", "<" + (0...1400).map { chunk }.join() + "/>", 1)

    // Detaching near the top of a deep tree whose every node has an object.
    var root = XML.new("<a>" * n + "</a>" * n)
    var nodes = [root]
    var node = root.first_child
    while (node != null) {
      nodes.add(node)
      node = node.first_child
    }
    time("deep_detach_with_100000_objects", Fn.new { nodes[1].detach() })
    check("detached", nodes[1].parent == null && nodes[-1].parent != null)
    Logger.log("DONE")
  }
}
Bench.run()
class BaseTweaker { static tweak(n, e, t) { t } }
)wren";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::map<std::string, double> best;
  std::string size;
  for (int run = 1; run <= runs; ++run) {
    moxtest::GameFolder game;
    game.write("mods/base/base.lua", "");
    game.write("mods/base/wren/base.wren", kBench);
    game.write("engine/main.lua", "Engine.parse_xml('a', 'xml', '<a/>')\nEngine.quit(0)\n");
    const moxtest::RunResult result = moxtest::run_host(game);
    bool done = false;
    for (const std::string& message : moxtest::messages_of(result.out, "Log")) {
      char name[128];
      double ms = 0;
      if (std::sscanf(message.c_str(), "[WREN] BENCH %127s %lf", name, &ms) == 2) {
        auto found = best.find(name);
        best[name] = found == best.end() ? ms : std::min(found->second, ms);
      } else if (message.rfind("[WREN] SIZE wide ", 0) == 0) {
        size = message.substr(17);
      } else if (message.rfind("[WREN] CHECK ", 0) == 0) {
        std::fprintf(stderr, "wrong result: %s\n", message.c_str() + 13);
        return 1;
      } else if (message == "[WREN] DONE") {
        done = true;
      }
    }
    if (result.status != 0 || !done) {
      std::fprintf(stderr, "host run failed (status %d):\n%s\n%s\n", result.status,
                   result.out.c_str(), result.err.c_str());
      return 1;
    }
  }
  std::printf("wide text: %s bytes, one element with 100000 attributes; best of %d, CPU ms\n",
              size.c_str(), runs);
  bool met = true;
  for (const auto& [name, ms] : best) {
    std::printf("%-40s %10.3f ms\n", name.c_str(), ms);
    met = met && ms < 100;
  }
  std::printf("goal: every figure under 100 ms: %s\n", met ? "met" : "not met");
  return 0;
}
