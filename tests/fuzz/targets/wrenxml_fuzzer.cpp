// Fuzz target of the Wren XML class, through the loader's own Wren VM and binders: a small
// Wren driver parses the input leniently, walks the tree reading every member, applies edits
// chosen by the input (attributes, renames, new elements, clones, detach, attach in all three
// positions, delete, neighbours), then serialises every tree still open. Refusals are fiber
// aborts and fine; the oracle is that nothing crashes or leaks, the driver itself never
// fails, and every serialised tree of well-named elements parses again to the same text. Edits
// that change or add to comments and declarations are left out (see Driver.plain).
//
// Input: its last byte n says how many bytes before it are edit operations; the rest is the
// XML text.
#include <mxml.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tweaker/wrenloader.h"

namespace {

constexpr const char* kDriver = R"wren(
import "base/native" for XML

class Driver {
  static names { ["a", "b", "node", "x1"] }
  static values { ["", "&amp;", "<>\"'&", "plain", "\u00e9", "\t\n ", "\%", "]]>"] }

  static walk(root, nodes) {
    var stack = [root]
    while (stack.count > 0 && nodes.count < 300) {
      var node = stack.removeAt(-1)
      nodes.add(node)
      if (node.type == 0) {
        var name = node.name
        for (key in node.attribute_names) {
          if (!(node[key] is String)) Fiber.abort("FAIL: attribute %(key) lost its value")
        }
      }
      var child = node.first_child
      while (child != null) {
        stack.add(child)
        child = child.next
      }
    }
  }

  // An element of its own: comments, CDATA and declarations are elements too, but edits of
  // them serialise to texts that were never XML, which is the editing mod's doing.
  static plain(node) { node.type == 0 && !node.name.startsWith("!") && !node.name.startsWith("?") }

  static edit(op, a, b, pick, nodes) {
    if (op <= 3 || (op >= 6 && op <= 9)) {
      if (!plain(a)) return
    }
    if (op == 0) a["k"] = values[pick % values.count]
    if (op == 1) a["k"] = null
    if (op == 2) a.name = names[pick % names.count]
    if (op == 3) nodes.add(a.create_element(names[pick % names.count]))
    if (op == 4) nodes.add(a.clone())
    if (op == 5) a.detach()
    if (op == 6) a.attach(b)
    if (op == 7) {
      b.detach()
      a.attach(b)
    }
    if (op == 8) {
      b.detach()
      a.attach(b, null)
    }
    if (op == 9) {
      b.detach()
      a.attach(b, a.first_child)
    }
    if (op == 10 && pick == 0) a.delete()
    if (op == 11) {
      for (next in [a.next, a.prev, a.parent, a.first_child, a.last_child]) {
        if (next != null) nodes.add(next)
      }
    }
    if (op == 12) {
      var text = a.text
    }
    if (op == 13) {
      var text = a.string
    }
  }

  static nameOk(name) {
    if (name.count == 0) return false
    var first = name.bytes[0]
    if ((first >= 48 && first <= 57) || first == 45 || first == 46) return false
    for (b in name.bytes) {
      if (!((b >= 97 && b <= 122) || (b >= 65 && b <= 90) || (b >= 48 && b <= 57) ||
            b == 95 || b == 45 || b == 46 || b == 58)) return false
    }
    return true
  }

  static wellNamed(root) {
    var stack = [root]
    while (stack.count > 0) {
      var node = stack.removeAt(-1)
      if (node.type != 0 || !nameOk(node.name)) return false
      for (key in node.attribute_names) {
        if (!nameOk(key)) return false
      }
      var child = node.first_child
      while (child != null) {
        stack.add(child)
        child = child.next
      }
    }
    return true
  }

  static top(node) {
    var at = node
    while (at.parent != null) at = at.parent
    return at
  }

  static run(text, ops) {
    var doc = XML.try_parse(text)
    if (doc == null) return "unparsed"
    if (doc.type < 0) return "empty"
    var nodes = []
    walk(doc, nodes)
    var bytes = ops.bytes
    var i = 0
    while (i + 3 < bytes.count && nodes.count > 0) {
      var op = bytes[i] % 14
      var a = nodes[bytes[i + 1] % nodes.count]
      var b = nodes[bytes[i + 2] % nodes.count]
      var pick = bytes[i + 3]
      i = i + 4
      Fiber.new { edit(op, a, b, pick, nodes) }.try()
    }
    var seen = {}
    for (node in nodes) {
      var root = null
      var fiber = Fiber.new { root = top(node) }
      fiber.try()
      if (fiber.error != null || root.type != 0) continue
      var out = root.string
      if (seen.containsKey(out)) continue
      seen[out] = true
      // Mini-XML takes comments, CDATA sections, declarations and malformed names each as one
      // name, which it writes back as it read it: only trees of well-named elements must read
      // back.
      if (!wellNamed(root)) continue
      var again = XML.try_parse(out)
      if (again == null) return "FAIL: serialised text does not parse: " + out
      if (again.string != out) return "FAIL: serialised text changes when parsed again: " + out
    }
    System.gc()
    return "done"
  }
}
)wren";

WrenHandle* g_run = nullptr;

mxml_type_t ignore_values(mxml_node_t*) { return MXML_IGNORE; }
void ignore_error(const char*) {}

// Mini-XML 3.3 leaks the element it was building when a text ends inside an attribute value
// (it returns no tree and reports no error). Parsed below a top node of our own, that element
// hangs off the top and is freed with it: such a text is left out, so that every leak the
// target reports is the loader's.
bool mxml_would_leak(const std::string& text) {
  mxml_node_t* top = mxmlNewElement(nullptr, "top");
  mxmlSetErrorCallback(ignore_error);
  mxml_node_t* parsed = mxmlLoadString(top, text.c_str(), ignore_values);
  mxmlSetErrorCallback(nullptr);
  const bool leaks = parsed == nullptr && mxmlGetFirstChild(top) != nullptr;
  mxmlDelete(top);
  return leaks;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  auto lock = vldhook::wren::lock_wren_vm();
  if (vldhook::wren::run_module("fuzz", kDriver) != WREN_RESULT_SUCCESS)
    moxfuzz::fail("the Wren driver does not compile");
  g_run = wrenMakeCallHandle(vldhook::wren::get_wren_vm(), "run(_,_)");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t op_count = std::min<size_t>(data[size - 1], size - 1);
  const size_t text_size = size - 1 - op_count;
  if (mxml_would_leak(std::string(reinterpret_cast<const char*>(data), text_size))) return 0;
  auto lock = vldhook::wren::lock_wren_vm();
  WrenVM* vm = vldhook::wren::get_wren_vm();
  wrenEnsureSlots(vm, 3);
  wrenGetVariable(vm, "fuzz", "Driver", 0);
  wrenSetSlotBytes(vm, 1, reinterpret_cast<const char*>(data), text_size);
  wrenSetSlotBytes(vm, 2, reinterpret_cast<const char*>(data + text_size), op_count);
  if (vldhook::wren::call_wren(vm, g_run, "the fuzz driver") != WREN_RESULT_SUCCESS)
    moxfuzz::fail("the Wren driver failed (see the [WREN ERR] line with MOX_FUZZ_LOG=1)");
  int length = 0;
  const char* answer = wrenGetSlotBytes(vm, 0, &length);
  const std::string text(answer, static_cast<size_t>(length));
  if (text.rfind("FAIL:", 0) == 0) moxfuzz::fail(text);
  return 0;
}
