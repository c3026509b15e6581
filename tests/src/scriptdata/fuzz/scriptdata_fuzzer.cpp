// Fuzz target of the scriptdata reader: every input parses or raises the format error, and
// whatever parses is written in both layouts to documents that read back to the same tree.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "scriptdata/ScriptData.h"
#include "tree_compare.h"

using namespace vldhook::scriptdata;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<ScriptData> doc;
  try {
    doc = std::make_unique<ScriptData>(size, data);
  } catch (const format_error&) {
    return 0;
  }
  for (bool is32bit : {true, false}) {
    const std::string out = doc->GetRoot()->Serialise(is32bit);
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
    if (determine_is_32bit(out.size(), bytes) != is32bit)
      fail("layout not recognised", is32bit ? "32" : "64");
    // A format error here leaves the target uncaught and is reported like a crash.
    const ScriptData again(out.size(), bytes);
    const std::string mismatch = sdtest::tree_mismatch(*doc->GetRoot(), again);
    if (!mismatch.empty()) fail("tree changed by a round trip", mismatch);
  }
  return 0;
}
