// Writes the fuzzers' seed corpus: scriptdata documents and fonts in both layouts, laid out from
// the formats and as the writers produce them. Also empties the fuzzers' working corpora, so
// every fuzz run starts from the same inputs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fixtures.h"
#include "scriptdata/FontData.h"
#include "scriptdata/ScriptData.h"

namespace fs = std::filesystem;
using namespace vldhook::scriptdata;

namespace {

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  // An ofstream that could not be opened already carries its fail state and the insertion leaves
  // it set, so this one test also covers a missing folder.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A folder that does not exist yet is fine: remove_all then removes nothing, and
// create_directories also makes the missing parents.
void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void scriptdata_seeds(const fs::path& dir) {
  sdtest::DocPlan small;
  small.strings = {"key"};
  small.numbers = {4};
  // One table with one entry, string 0 to number 0, so "key" maps to 4; the references index the
  // two lists filled above.
  small.tables = {sdtest::TablePlan{0, {{sdtest::ref(ID_STRING, 0), sdtest::ref(ID_NUMBER, 0)}}}};
  small.root = sdtest::ref(ID_TABLE, 0);
  // The count runs on through both names, plans and layouts, so no file overwrites another:
  // built0, written1, built2, written3, up to written7.
  int n = 0;
  for (const sdtest::DocPlan& plan : {sdtest::rich_document(), small})
    for (bool is32bit : {true, false}) {
      const std::string built = sdtest::build_document(plan, is32bit).bytes;
      write(dir / ("built" + std::to_string(n++)), built);
      ScriptData doc(built.size(), sdtest::data_of(built));
      write(dir / ("written" + std::to_string(n++)), doc.GetRoot()->Serialise(is32bit));
    }
  write(dir / "nil32", SNil::INSTANCE.Serialise(true));
  write(dir / "nil64", SNil::INSTANCE.Serialise(false));
}

void font_seeds(const fs::path& dir) {
  sdtest::FontPlan plan;
  plan.glyphs = plan.char_defs = 6;
  plan.kernings = 2;
  plan.name = "font";
  plan.values = {1, 2, 3, 4, 5};
  plan.reserved = 0x01020304;
  for (bool is32bit : {true, false}) {
    const std::string built = sdtest::build_font(plan, is32bit);
    write(dir / (is32bit ? "built32" : "built64"), built);
    write(dir / (is32bit ? "export32" : "export64"), font::FontData(built).Export(is32bit));
  }
  // The rest of the plan stays as it was, so this font differs from built32 just in having no
  // kernings.
  plan.kernings = 0;
  write(dir / "no_kernings", sdtest::build_font(plan, true));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // Both folders of a reader are emptied before the seeds go in; the _work folders stay empty
  // here.
  for (const char* reader : {"scriptdata", "font"}) {
    fresh(root / reader);
    fresh(root / (std::string(reader) + "_work"));
  }
  scriptdata_seeds(root / "scriptdata");
  font_seeds(root / "font");
  return 0;
}
