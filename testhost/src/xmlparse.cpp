// dsl::xmlparse: a small reader of XML elements, attributes, text, comments and CDATA, and the
// record of what each node_from_xml call received.
#include "xmlparse.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace dsl::xmlparse {

namespace {

std::atomic<std::uint64_t> calls{0};
// Per thread, so concurrent loader threads each see what their own call received.
thread_local std::optional<std::string> received;

// Deeper nesting counts as malformed, so hostile text cannot exhaust the stack.
constexpr int kMaxDepth = 200;

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         u == '_' || u == ':' || u == '-' || u == '.' || u >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the entity at `p` (just after '&') into `out`; returns the position after ';', or
// null when it is no entity this reader knows, in which case the '&' stays literal.
const char* decode_entity(const char* p, std::string& out) {
  static const struct { const char* name; char value; } kNamed[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const auto& entity : kNamed) {
    const std::size_t n = std::strlen(entity.name);
    if (std::strncmp(p, entity.name, n) == 0) {
      out += entity.value;
      return p + n;
    }
  }
  if (*p != '#') return nullptr;
  const bool hex = p[1] == 'x';
  char* end = nullptr;
  const unsigned long cp = std::strtoul(p + (hex ? 2 : 1), &end, hex ? 16 : 10);
  if (end == p + (hex ? 2 : 1) || *end != ';' || cp == 0 || cp > 0x10FFFF) return nullptr;
  append_utf8(out, cp);
  return end + 1;
}

// Cursor over NUL-terminated text. Every reading step returns false where the text is malformed.
class Reader {
 public:
  explicit Reader(const char* text) : p_(text) {}

  bool document(Node& root) {
    if (!skip_misc() || *p_ != '<') return false;
    return element(root, 0);
  }

 private:
  bool element(Node& node, int depth) {
    if (depth > kMaxDepth || *p_ != '<') return false;
    ++p_;
    if (!name(node.name)) return false;
    for (;;) {
      skip_space();
      if (starts_with("/>")) {
        p_ += 2;
        return true;
      }
      if (*p_ == '>') {
        ++p_;
        return content(node, depth);
      }
      if (!attribute(node)) return false;
    }
  }

  bool attribute(Node& node) {
    std::string key, value;
    if (!name(key)) return false;
    skip_space();
    if (*p_ != '=') return false;
    ++p_;
    skip_space();
    if (!quoted(value)) return false;
    node.attributes.emplace_back(std::move(key), std::move(value));
    return true;
  }

  bool content(Node& node, int depth) {
    for (;;) {
      if (*p_ == '\0') return false;
      if (starts_with("</")) return end_tag(node);
      if (starts_with("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts_with("<![CDATA[")) {
        if (!cdata(node.text)) return false;
      } else if (starts_with("<?")) {
        if (!skip_past("?>")) return false;
      } else if (*p_ == '<') {
        node.children.emplace_back();
        if (!element(node.children.back(), depth + 1)) return false;
      } else {
        text(node.text);
      }
    }
  }

  bool end_tag(const Node& node) {
    p_ += 2;
    std::string closing;
    if (!name(closing)) return false;
    skip_space();
    if (*p_ != '>') return false;
    ++p_;
    return closing == node.name;
  }

  bool cdata(std::string& out) {
    p_ += std::strlen("<![CDATA[");
    const char* end = std::strstr(p_, "]]>");
    if (end == nullptr) return false;
    out.append(p_, end);
    p_ = end + 3;
    return true;
  }

  // Character data up to the next markup; pieces that are only layout whitespace are dropped.
  void text(std::string& out) {
    std::string piece;
    bool meaningful = false;
    while (*p_ != '\0' && *p_ != '<') {
      if (!is_space(*p_)) meaningful = true;
      const char* after = *p_ == '&' ? decode_entity(p_ + 1, piece) : nullptr;
      if (after != nullptr) {
        p_ = after;
      } else {
        piece += *p_++;
      }
    }
    if (meaningful) out += piece;
  }

  bool quoted(std::string& out) {
    const char quote = *p_;
    if (quote != '"' && quote != '\'') return false;
    ++p_;
    while (*p_ != quote) {
      if (*p_ == '\0' || *p_ == '<') return false;
      const char* after = *p_ == '&' ? decode_entity(p_ + 1, out) : nullptr;
      if (after != nullptr) {
        p_ = after;
      } else {
        out += *p_++;
      }
    }
    ++p_;
    return true;
  }

  bool name(std::string& out) {
    const char* start = p_;
    while (is_name_char(*p_)) ++p_;
    out.assign(start, p_);
    return p_ != start;
  }

  // Skips whitespace, declarations, processing instructions and comments before the root.
  bool skip_misc() {
    for (;;) {
      skip_space();
      if (starts_with("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts_with("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts_with("<!")) {
        if (!skip_past(">")) return false;
      } else {
        return true;
      }
    }
  }

  bool skip_past(const char* terminator) {
    const char* end = std::strstr(p_, terminator);
    if (end == nullptr) return false;
    p_ = end + std::strlen(terminator);
    return true;
  }

  void skip_space() {
    while (is_space(*p_)) ++p_;
  }

  bool starts_with(const char* prefix) const {
    return std::strncmp(p_, prefix, std::strlen(prefix)) == 0;
  }

  const char* p_;
};

}  // namespace

void node_from_xml(Node& node, const char* text, const unsigned long& length) {
  calls.fetch_add(1, std::memory_order_relaxed);
  // The loader may hand over a different text together with the caller's length, so only the
  // terminator marks the end.
  static_cast<void>(length);
  node = Node{};
  received = std::string(text != nullptr ? text : "");
  if (text != nullptr) Reader(text).document(node);
}

std::uint64_t calls_reached() { return calls.load(std::memory_order_relaxed); }

std::optional<std::string> take_received_text() {
  std::optional<std::string> text = std::move(received);
  received.reset();
  return text;
}

}  // namespace dsl::xmlparse
