// The engine's XML reader: text to a tree of dsl::Node elements. The loader detours
// node_from_xml, and engine loader threads call it concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dsl {

// One element: its name, its attributes in document order, the text directly inside it
// (entities decoded, pieces joined) and its child elements.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<Node> children;
};

namespace xmlparse {

// Parses the NUL-terminated `text` into `node` (its root element). Malformed text stops the
// parse where it goes wrong and leaves what was read before. `length` is not relied on.
__attribute__((noinline)) void node_from_xml(Node& node, const char* text,
                                             const unsigned long& length);

// Number of calls that have reached node_from_xml's body in this process.
std::uint64_t calls_reached();

// The text the latest node_from_xml call on this thread received; empty if there was none
// since the last take.
std::optional<std::string> take_received_text();

}  // namespace xmlparse
}  // namespace dsl
