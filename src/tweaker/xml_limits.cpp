// The attribute pre-scan and the XML name check of the Wren XML class.
//
// The pre-scan must never count fewer attributes than Mini-XML would set on an element, or a
// text could still reach its quadratic path. It therefore reads the text the way the loader
// does, token for token: the same characters end a tag name, an attribute name and an unquoted
// value, quotes open only where the loader opens them, comments and CDATA sections end where
// the loader ends them, and entities are taken whole with the character after them. Where the
// loader gives up on a text (a "<" inside a tag, a missing "=") the scan stops too: nothing
// after that point is ever parsed.
#include "tweaker/xml_limits.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vldhook::tweaker::wrenxml {

namespace {

constexpr int kEnd = -1;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_alnum(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The next code point of strict UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), or -1.
long decode_utf8(const unsigned char*& at) {
  const unsigned char lead = *at++;
  if (lead < 0x80) return lead;
  int extra;
  long value;
  long least;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    return -1;
  }
  for (int i = 0; i < extra; ++i, ++at) {
    if ((*at & 0xC0) != 0x80) return -1;
    value = value << 6 | (*at & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  return value;
}

// What a look-back for ASCII markers sees of a character.
char ascii_or_mark(int c) { return c < 0x80 ? static_cast<char>(c) : '\x80'; }

// The first bytes of a tag's name, enough to tell comments, CDATA sections, declarations,
// processing instructions and close tags apart, and the name's length in bytes.
struct TagName {
  char head[9] = {};
  size_t length = 0;

  void add(long code_point) {
    const size_t bytes =
        code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    for (size_t i = 0; i < bytes; ++i, ++length)
      if (length < 8) head[length] = bytes == 1 ? static_cast<char>(code_point) : '\x80';
  }
  bool is(const char* text) const {
    return length == std::strlen(text) && std::strncmp(head, text, length) == 0;
  }
};

// Bytes of character data that neither start a tag or an entity nor need decoding.
struct PlainText {
  bool plain[256] = {};
  constexpr PlainText() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '<' && c != '&';
    plain['\t'] = plain['\n'] = plain['\r'] = true;
  }
  bool operator[](unsigned char c) const { return plain[c]; }
};
constexpr PlainText kPlainText;

class Scan {
 public:
  Scan(const char* text, size_t limit)
      : at_(reinterpret_cast<const unsigned char*>(text)), limit_(limit) {}

  // The largest count, or SIZE_MAX for a text the loader cannot be followed through.
  size_t run() {
    int c;
    for (;;) {
      // Character data counts for nothing up to the next tag or entity: plain ASCII (most of
      // any engine file) is passed over with one table look-up a byte.
      while (kPlainText[*at_]) ++at_;
      if ((c = next()) == kEnd || most_ > limit_) break;
      if (c == '&')
        entity();
      else if (c == '<' && !tag())
        break;
    }
    return broken_ ? SIZE_MAX : most_;
  }

 private:
  // The next character, as the loader's reader gives it: a code point of UTF-8, with U+FEFF
  // left out wherever it stands. The reader ends whatever token it is in at a control
  // character or a byte that is not UTF-8, and then reads on, so a quoted value can end
  // early and what follows count as attributes: such texts are not followed at all.
  int next() {
    const unsigned char byte = *at_;
    if (byte >= 0x20 && byte < 0x80) {
      ++at_;
      last_bytes_ = 1;
      return byte;
    }
    for (;;) {
      if (!*at_) return kEnd;
      const unsigned char* start = at_;
      const long c = decode_utf8(at_);
      if (c == 0xFEFF) continue;
      if (c < 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
        at_ = start;
        broken_ = true;
        return kEnd;
      }
      last_bytes_ = static_cast<size_t>(at_ - start);
      return static_cast<int>(c);
    }
  }

  // After "&": the loader reads letters, digits and "#", then one more character, which ends
  // the entity whatever it is. Returns the character the entity stands for (any non-ASCII one
  // as 0xA0: only ASCII characters can make a tag name special).
  long entity() {
    char name[64];
    size_t length = 0;
    int c;
    while ((c = next()) != kEnd && c <= 126 && (is_alnum(c) || c == '#')) {
      if (length == sizeof name - 1) break;
      name[length++] = static_cast<char>(c);
    }
    name[length] = '\0';
    if (name[0] == '#') {
      const long value = name[1] == 'x' ? std::strtol(name + 2, nullptr, 16)
                                        : std::strtol(name + 1, nullptr, 10);
      return value > 0 ? value : 0xA0;
    }
    static const struct {
      const char* name;
      char value;
    } kAscii[] = {{"amp", '&'}, {"apos", '\''}, {"gt", '>'}, {"lt", '<'}, {"quot", '"'}};
    for (const auto& known : kAscii)
      if (std::strcmp(name, known.name) == 0) return known.value;
    return 0xA0;
  }

  // After "<": one tag of any kind. False once the loader would have given up.
  bool tag() {
    TagName name;
    int c;
    while ((c = next()) != kEnd) {
      if (is_space(c) || c == '>' || (c == '/' && name.length > 0)) break;
      if (c == '<') return false;
      name.add(c == '&' ? entity() : c);
      if (name.is("?") || name.is("!--") || name.is("![CDATA[")) break;
    }
    if (c == kEnd) return false;
    if (name.is("!--")) return skip_comment(name);
    if (name.is("![CDATA[")) return skip_until_after(name, "]]");
    if (name.is("?")) return skip_until_after(name, "?");
    if (name.length > 0 && name.head[0] == '!') return skip_declaration(c);
    if (name.length > 0 && name.head[0] == '/') {
      while (c != '>' && c != kEnd) c = next();
      return c != kEnd;
    }
    if (is_space(c)) return attributes();
    if (c == '/') return next() == '>';
    return true;
  }

  // The loader keeps reading a comment, CDATA section or processing instruction into the
  // buffer that holds its tag name, and looks back into that buffer for its end, so the name's
  // own characters can be part of the end marker ("<?>" is a whole processing instruction).
  // A comment ends at the first ">" after "--" that is not "--->", once the buffer holds two
  // characters after "!--"; the others at the first ">" right after `tail`.
  bool skip_comment(const TagName& name) {
    char last[3] = {name.head[0], name.head[1], name.head[2]};
    for (size_t length = name.length;; length += last_bytes_) {
      const int c = next();
      if (c == kEnd) return false;
      if (c == '>' && length > 4 && last[0] != '-' && last[1] == '-' && last[2] == '-')
        return true;
      last[0] = last[1];
      last[1] = last[2];
      last[2] = ascii_or_mark(c);
    }
  }

  bool skip_until_after(const TagName& name, const char* tail) {
    const size_t n = std::strlen(tail);  // 1 or 2
    char last[2] = {name.length > 1 ? name.head[name.length - 2] : '\0',
                    name.head[name.length - 1]};
    for (int c; (c = next()) != kEnd;) {
      if (c == '>' && (n == 1 ? last[1] == tail[0] : last[0] == tail[0] && last[1] == tail[1]))
        return true;
      last[0] = last[1];
      last[1] = ascii_or_mark(c);
    }
    return false;
  }

  // A declaration runs to the next ">" that is not the end of an entity.
  bool skip_declaration(int c) {
    do {
      if (c == '>') return true;
      if (c == '&') entity();
    } while ((c = next()) != kEnd);
    return false;
  }

  // The attributes of an element, after the white space that follows its name; false once
  // the loader would have given up.
  bool attributes() {
    size_t count = 0;
    int c;
    while ((c = next()) != kEnd) {
      if (is_space(c)) continue;
      if (c == '/' || c == '?') return next() == '>';
      if (c == '<') return false;
      if (c == '>') return true;
      if (c == '"' || c == '\'') return false;  // a quoted name: never followed by a value
      while ((c = next()) != kEnd && !is_space(c) && c != '=' && c != '/' && c != '>' && c != '?')
        if (c == '&') entity();
      while (is_space(c)) c = next();
      if (c != '=') return false;  // a name without a value
      while ((c = next()) != kEnd && is_space(c)) {
      }
      if (c == kEnd) return false;
      if (c == '"' || c == '\'') {
        const int quote = c;
        while ((c = next()) != kEnd && c != quote)
          if (c == '&') entity();
        if (c == kEnd) return false;
      } else {
        while ((c = next()) != kEnd && !is_space(c) && c != '=' && c != '/' && c != '>')
          if (c == '&') entity();
      }
      if (++count > most_) most_ = count;
      if (most_ > limit_) return false;
      if (c == '/' || c == '?') return next() == '>';
      if (c == '>') return true;
      if (c == kEnd) return false;
    }
    return false;
  }

  const unsigned char* at_;
  size_t limit_;
  size_t most_ = 0;
  size_t last_bytes_ = 0;  // of the character next() gave last
  bool broken_ = false;
};

// ---- Names ---------------------------------------------------------------------------------

bool in(long c, long low, long high) { return c >= low && c <= high; }

bool is_name_start(long c) {
  return c == ':' || c == '_' || in(c, 'A', 'Z') || in(c, 'a', 'z') || in(c, 0xC0, 0xD6) ||
         in(c, 0xD8, 0xF6) || in(c, 0xF8, 0x2FF) || in(c, 0x370, 0x37D) ||
         in(c, 0x37F, 0x1FFF) || in(c, 0x200C, 0x200D) || in(c, 0x2070, 0x218F) ||
         in(c, 0x2C00, 0x2FEF) || in(c, 0x3001, 0xD7FF) || in(c, 0xF900, 0xFDCF) ||
         in(c, 0xFDF0, 0xFFFD) || in(c, 0x10000, 0xEFFFF);
}

bool is_name_char(long c) {
  return is_name_start(c) || c == '-' || c == '.' || in(c, '0', '9') || c == 0xB7 ||
         in(c, 0x300, 0x36F) || in(c, 0x203F, 0x2040);
}

}  // namespace

size_t most_attributes(const char* text, size_t limit) { return Scan(text, limit).run(); }

std::string refusal(const char* text) {
  const size_t most = most_attributes(text, kMaxAttributes);
  if (most == SIZE_MAX)
    return "XML text refused: it holds a control character or bytes that are not UTF-8";
  if (most > kMaxAttributes)
    return "XML text refused: an element has more than " + std::to_string(kMaxAttributes) +
           " attributes";
  return "";
}

bool is_xml_name(const char* name) {
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  if (!*at || !is_name_start(decode_utf8(at))) return false;
  while (*at)
    if (!is_name_char(decode_utf8(at))) return false;
  return true;
}

}  // namespace vldhook::tweaker::wrenxml
