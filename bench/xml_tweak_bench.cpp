// Tweak throughput at game load: engine XML files through a BaseTweaker that parses, edits and
// serialises them with the Wren XML class, in the stand-in game with the loader, against a bare
// Mini-XML parse and serialise of the same texts in C++, printed as a ratio. The engine parses
// every text itself after the tweak, with or without the loader: the time the loader adds is the
// game's time with it less the game's time alone on the same texts. Not a test.

// usage: xml_tweak_bench [files (default 5000)] [runs (default 3)]
#include <mxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_xml.h"
#include "game_folder.h"

namespace {

// Walks every node, reads each name and one attribute, doubles every unit's hp and marks every
// weapon, then serialises: a tweak that touches the whole file. The tree is left to the
// collector, or, with `delete`, freed at once (FINISH is replaced).
const char kTweaker[] = R"wren(
import "base/native" for XML
class BaseTweaker {
  static tweak(name, ext, text) {
    var root = XML.new(text)
    var node = root
    while (node != null) {
      var kind = node.name
      if (kind == "unit") {
        var hp = node["hp"]
        if (hp != null) node["hp"] = (Num.fromString(hp) * 2).toString
      } else if (kind == "weapon") {
        node["tweaked"] = "1"
      }
      var child = node.first_child
      if (child != null) {
        node = child
      } else {
        var next = node.next
        while (next == null && node != null) {
          node = node.parent
          if (node != null) next = node.next
        }
        node = next
      }
    }
    FINISH
  }
}
)wren";

std::string tweaker(bool delete_tree) {
  std::string text = kTweaker;
  text.replace(text.find("FINISH"), 6,
               delete_tree ? "var out = root.string\n    root.delete()\n    return out"
                           : "return root.string");
  return text;
}

const char kPassThrough[] = "class BaseTweaker { static tweak(name, ext, text) { text } }\n";

// Reads every file first, then times the parses alone (CPU time of the host process).
const char kMain[] = R"lua(
local count = tonumber(os.getenv('XML_BENCH_FILES'))
local texts = {}
for i = 1, count do
  local f = assert(io.open('xml/' .. i .. '.xml', 'rb'))
  texts[i] = f:read('*a')
  f:close()
end
Engine.parse_xml('warm/up', 'xml', '<a/>')
local bytes_out, marked = 0, 0
local start = os.clock()
for i = 1, count do
  local got = Engine.parse_xml('units/file' .. i, 'xml', texts[i])
  bytes_out = bytes_out + #got
  if got:find('tweaked="1"', 1, true) then marked = marked + 1 end
end
local seconds = os.clock() - start
print(string.format('BENCH %.6f %d %d', seconds, bytes_out, marked))
Engine.quit(0)
)lua";

mxml_type_t ignore_data(mxml_node_t*) { return MXML_IGNORE; }

// What the XML class does per file, without Wren: parse, serialise (fixed buffer first, then
// exact size), free.
size_t bare_mxml(const std::string& text) {
  mxml_node_t* root = mxmlLoadString(nullptr, text.c_str(), ignore_data);
  mxmlSetWrapMargin(0);
  static char buffer[8192];
  size_t length = static_cast<size_t>(mxmlSaveString(root, buffer, sizeof buffer, MXML_NO_CALLBACK));
  if (length > 8190) {
    std::unique_ptr<char[]> large(new char[length + 1]);
    mxmlSaveString(root, large.get(), static_cast<int>(length + 1), MXML_NO_CALLBACK);
  }
  mxmlDelete(root);
  return length;
}

struct HostRun {
  double seconds = 0;
  long bytes = 0, marked = 0;
};

// `tweaker` empty: the game alone, without the loader.
HostRun run_in_host(const std::vector<std::string>& texts, const std::string& tweaker) {
  moxtest::GameFolder game;
  game.write("mods/base/base.lua", "");
  game.write("mods/base/wren/base.wren", tweaker);
  for (size_t i = 0; i < texts.size(); ++i)
    game.write("xml/" + std::to_string(i + 1) + ".xml", texts[i]);
  game.write("engine/main.lua", kMain);
  moxtest::RunOptions options;
  options.env["XML_BENCH_FILES"] = std::to_string(texts.size());
  options.preload = !tweaker.empty();
  moxtest::RunResult run = moxtest::run_host(game, options);
  HostRun result;
  for (const std::string& line : moxtest::lines_of(run.out))
    if (std::sscanf(line.c_str(), "BENCH %lf %ld %ld", &result.seconds, &result.bytes,
                    &result.marked) == 3 && run.status == 0)
      return result;
  std::fprintf(stderr, "host run failed (status %d):\n%s\n%s\n", run.status, run.out.c_str(),
               run.err.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::mt19937 random(20250101);
  std::vector<std::string> texts;
  size_t total = 0;
  for (int i = 0; i < files; ++i) {
    texts.push_back(moxbench::engine_xml(random, 1024 + random() % (49 * 1024)));
    total += texts.back().size();
  }
  std::printf("%d files, %.1f MB in all (%.1f KB average)\n", files, total / 1e6,
              total / 1e3 / files);
  // Each side's best of `runs`: other work on the machine only ever adds time.
  double bare = 1e9, alone = 1e9, pass = 1e9, kept = 1e9, deleted = 1e9;
  for (int run = 1; run <= runs; ++run) {
    const std::clock_t cpu_start = std::clock();
    size_t bare_bytes = 0;
    for (const std::string& text : texts) bare_bytes += bare_mxml(text);
    const double bare_run = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const HostRun alone_run = run_in_host(texts, "");
    const HostRun pass_run = run_in_host(texts, kPassThrough);
    const HostRun kept_run = run_in_host(texts, tweaker(false));
    const HostRun deleted_run = run_in_host(texts, tweaker(true));
    if (kept_run.marked == 0 || kept_run.marked != deleted_run.marked ||
        kept_run.bytes != deleted_run.bytes) {
      std::fprintf(stderr, "the tweakers disagree or edited nothing\n");
      return 1;
    }
    std::printf("run %d: bare %.3f s, game alone %.3f s, pass-through %.3f s, XML tweak %.3f s,"
                " with delete() %.3f s (CPU; %zu bytes out bare, %ld tweaked, %ld files edited)\n",
                run, bare_run, alone_run.seconds, pass_run.seconds, kept_run.seconds,
                deleted_run.seconds, bare_bytes, kept_run.bytes, kept_run.marked);
    bare = std::min(bare, bare_run);
    alone = std::min(alone, alone_run.seconds);
    pass = std::min(pass, pass_run.seconds);
    kept = std::min(kept, kept_run.seconds);
    deleted = std::min(deleted, deleted_run.seconds);
  }
  std::printf("best of %d, CPU seconds:\n", runs);
  std::printf("  bare Mini-XML parse+serialise (C++):      %.3f\n", bare);
  std::printf("  the game alone, its own parse:            %.3f\n", alone);
  std::printf("  loader, pass-through BaseTweaker:         %.3f\n", pass);
  std::printf("  loader, XML-class BaseTweaker:            %.3f\n", kept);
  std::printf("  loader, the same with delete():           %.3f\n", deleted);
  std::printf("ratio added by the loader / bare Mini-XML:  %.2f\n", (kept - alone) / bare);
  std::printf("the same with delete():                     %.2f\n", (deleted - alone) / bare);
  std::printf("ratio game with tweak / bare Mini-XML:      %.2f\n", kept / bare);
  std::printf("ratio less the pass-through cost:           %.2f\n", (kept - pass) / bare);
  return 0;
}
