// What the Wren XML class refuses so that its work stays bounded and its output parses back to
// the tree that was edited: texts with an element of too many attributes, and element and
// attribute names that are not XML names.
#pragma once

#include <cstddef>
#include <string>

namespace vldhook::tweaker::wrenxml {

// Mini-XML looks every attribute up among those before it, as it parses and as it sets one, so
// an element's cost grows with the square of its attribute count. Engine files have tens.
constexpr size_t kMaxAttributes = 256;

// The largest attribute count of any element Mini-XML's loader would build from `text`, found
// in one pass that follows the loader's own reading of tags, quotes, comments, CDATA sections,
// declarations and entities; at least the true figure. Counting stops once past `limit`.
// SIZE_MAX for a text that holds a control character (other than tab, line feed and carriage
// return) or bytes that are not UTF-8: the loader's reader cuts tokens short there and reads
// on, which no single pass can follow.
size_t most_attributes(const char* text, size_t limit);

// Why the XML class refuses to parse `text` (a message for the mod), or an empty text.
std::string refusal(const char* text);

// Whether `name` is an XML name (UTF-8): a letter, "_", ":" or a letter-like character first,
// then those, digits, "-", ".", and combining characters; anything else (a quote, a space, a
// "<", a leading digit) would be written raw and read back as another tree.
bool is_xml_name(const char* name);

}  // namespace vldhook::tweaker::wrenxml
