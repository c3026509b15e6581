// Lexing rules of the language: comments, names, numbers, strings and their escapes.
#include "lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vm.h"

namespace wren {
namespace {

// Turns zero-terminated source text into tokens, one for each call to next(), which skips blanks
// and comments and picks a reader from the first character. The readers share the cursor pos_, and
// make() cuts the token from tokenStart_ up to it, so a reader has to consume its text before
// building the token. Interpolated strings span several calls: readString() stops at "%(" and
// next() resumes it once the parenthesis count kept in parens_ falls to zero. Lexical errors are
// reported through error() and scanning carries on from the cursor.
struct Keyword {
  const char* text;
  Tok type;
};

const Keyword kKeywords[] = {
    {"as", Tok::As},         {"break", Tok::Break},     {"class", Tok::Class},
    {"construct", Tok::Construct}, {"continue", Tok::Continue}, {"else", Tok::Else},
    {"false", Tok::False},   {"for", Tok::For},         {"foreign", Tok::Foreign},
    {"if", Tok::If},         {"import", Tok::Import},   {"in", Tok::In},
    {"is", Tok::Is},         {"null", Tok::Null},       {"return", Tok::Return},
    {"static", Tok::Static}, {"super", Tok::Super},     {"this", Tok::This},
    {"true", Tok::True},     {"var", Tok::Var},         {"while", Tok::While},
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a non-digit, which lets callers use it both as a test and as a conversion.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Lexer::Lexer(const char* source, ErrorSink sink) : pos_(source), tokenStart_(source), sink_(std::move(sink)) {
  // Skips a UTF-8 byte order mark. The && chain stops at the first mismatch, so a source shorter
  // than three bytes is not read past its terminator.
  if (static_cast<unsigned char>(pos_[0]) == 0xef && static_cast<unsigned char>(pos_[1]) == 0xbb &&
      static_cast<unsigned char>(pos_[2]) == 0xbf) {
    pos_ += 3;
  }
}

bool Lexer::match(char c) {
  if (*pos_ != c) return false;
  ++pos_;
  return true;
}

Token Lexer::make(Tok type) {
  Token t;
  t.type = type;
  t.start = tokenStart_;
  // The length covers the raw source, quotes and escapes included, so it can differ from the size
  // of the decoded text.
  t.length = static_cast<int>(pos_ - tokenStart_);
  t.line = line_;
  // next() has already counted the newline, so one is taken off to place the token on the line it
  // ends.
  if (type == Tok::Line) t.line = line_ - 1;
  return t;
}

Token Lexer::twoChar(char c, Tok two, Tok one) { return make(match(c) ? two : one); }

void Lexer::skipBlockComment() {
  int depth = 1;
  while (depth > 0) {
    if (peek() == '\0') {
      error("Unterminated block comment.");
      return;
    }
    if (peek() == '/' && peekNext() == '*') {
      pos_ += 2;
      ++depth;
    } else if (peek() == '*' && peekNext() == '/') {
      pos_ += 2;
      --depth;
    } else {
      if (peek() == '\n') ++line_;
      ++pos_;
    }
  }
}

Token Lexer::next() {
  for (;;) {
    tokenStart_ = pos_;
    char c = peek();
    // The terminator is not consumed, so further calls keep returning Eof.
    if (c == '\0') return make(Tok::Eof);
    advance();
    switch (c) {
      case '(':
        // Parentheses are counted only inside an interpolation, in the entry of the innermost one.
        if (numParens_ > 0) parens_[numParens_ - 1]++;
        return make(Tok::LeftParen);
      case ')':
        // In "a%(f(1))b" the count starts at 1, rises to 2 at the call's parenthesis, then drops
        // to 1 and 0. The zero marks the end of the interpolation, so the entry is popped and the
        // rest, b, is read as string text.
        if (numParens_ > 0 && --parens_[numParens_ - 1] == 0) {
          --numParens_;
          return readString();
        }
        return make(Tok::RightParen);
      case '[': return make(Tok::LeftBracket);
      case ']': return make(Tok::RightBracket);
      case '{': return make(Tok::LeftBrace);
      case '}': return make(Tok::RightBrace);
      case ':': return make(Tok::Colon);
      case ',': return make(Tok::Comma);
      case '*': return make(Tok::Star);
      case '%': return make(Tok::Percent);
      case '^': return make(Tok::Caret);
      case '+': return make(Tok::Plus);
      case '-': return make(Tok::Minus);
      case '~': return make(Tok::Tilde);
      case '?': return make(Tok::Question);
      case '|': return twoChar('|', Tok::PipePipe, Tok::Pipe);
      case '&': return twoChar('&', Tok::AmpAmp, Tok::Amp);
      case '=': return twoChar('=', Tok::EqEq, Tok::Eq);
      case '!': return twoChar('=', Tok::BangEq, Tok::Bang);
      case '.':
        if (match('.')) return make(match('.') ? Tok::DotDotDot : Tok::DotDot);
        return make(Tok::Dot);
      case '/':
        // The newline is left in place, so a line comment still ends its line with a Line token.
        if (match('/')) {
          while (peek() != '\n' && peek() != '\0') advance();
          continue;
        }
        if (match('*')) {
          skipBlockComment();
          continue;
        }
        return make(Tok::Slash);
      case '<':
        if (match('<')) return make(Tok::LtLt);
        return twoChar('=', Tok::LtEq, Tok::Lt);
      case '>':
        if (match('>')) return make(Tok::GtGt);
        return twoChar('=', Tok::GtEq, Tok::Gt);
      case '#':
        // A "#!/" on the first line is skipped like a line comment; elsewhere the '#' becomes a
        // Hash token.
        if (line_ == 1 && peek() == '!' && peekNext() == '/') {
          while (peek() != '\n' && peek() != '\0') advance();
          continue;
        }
        return make(Tok::Hash);
      case '\n':
        ++line_;
        return make(Tok::Line);
      case ' ':
      case '\r':
      case '\t':
        while (peek() == ' ' || peek() == '\r' || peek() == '\t') advance();
        continue;
      case '"':
        // Two more quotes open a raw string. An empty string "" fails the second test and goes to
        // readString().
        if (peek() == '"' && peekNext() == '"') {
          pos_ += 2;
          return readRawString();
        }
        return readString();
      case '_': return readName();
      case '0':
        if (peek() == 'x') return readHexNumber();
        return readNumber();
      default:
        if (isDigit(c)) return readNumber();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return readName();
        char buffer[40];
        auto byte = static_cast<unsigned char>(c);
        // Bytes outside printable ASCII are shown in hex, since one byte of a multibyte character
        // can't be printed alone.
        if (byte >= 32 && byte <= 126) {
          std::snprintf(buffer, sizeof buffer, "Invalid character '%c'.", c);
        } else {
          std::snprintf(buffer, sizeof buffer, "Invalid byte 0x%x.", byte);
        }
        error(buffer);
        return make(Tok::Error);
    }
  }
}

Token Lexer::readName() {
  Tok type = Tok::Name;
  // The first character is already consumed, so peek() sees the second: _a is a Field, __a a
  // StaticField. Neither is looked up as a keyword.
  if (tokenStart_[0] == '_') type = peek() == '_' ? Tok::StaticField : Tok::Field;
  while (isNameChar(peek())) advance();
  size_t length = static_cast<size_t>(pos_ - tokenStart_);
  if (type == Tok::Name) {
    for (const Keyword& k : kKeywords) {
      // Comparing lengths first keeps "index" from matching "in".
      if (std::strlen(k.text) == length && std::memcmp(k.text, tokenStart_, length) == 0) {
        type = k.type;
        break;
      }
    }
  }
  return make(type);
}

Token Lexer::readHexNumber() {
  advance();  // the x
  while (hexValue(peek()) != -1) advance();
  std::string digits(tokenStart_ + 2, pos_);
  // strtoll sets errno on overflow but doesn't clear it on success, so a stale ERANGE would reject
  // a good literal.
  errno = 0;
  long long value = digits.empty() ? 0 : std::strtoll(digits.c_str(), nullptr, 16);
  Token t = make(Tok::Number);
  if (errno == ERANGE) {
    error("Number literal was too large (8).");
    value = 0;
  }
  t.number = static_cast<double>(value);
  return t;
}

Token Lexer::readNumber() {
  while (isDigit(peek())) advance();
  // The dot belongs to the number only if a digit follows, so "1..5" gives 1, DotDot and 5, and
  // "1.abs" leaves the dot for the next token.
  if (peek() == '.' && isDigit(peekNext())) {
    advance();
    while (isDigit(peek())) advance();
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    if (peek() == '+' || peek() == '-') advance();
    if (!isDigit(peek())) error("Unterminated scientific notation.");
    while (isDigit(peek())) advance();
  }
  std::string text(tokenStart_, pos_);
  Token t = make(Tok::Number);
  bool rangeError = false;
  double value = 0;
  parseDouble(text.c_str(), &value, &rangeError);
  if (rangeError) {
    error("Number literal was too large (8).");
    value = 0;
  }
  t.number = value;
  return t;
}

// Reads exactly the given count of digits, or reports an error and returns -1. The offending
// character is not consumed, so a closing quote still ends the string.
int Lexer::readHex(int digits, const char* what) {
  int value = 0;
  for (int i = 0; i < digits; ++i) {
    if (peek() == '"' || peek() == '\0') {
      error(std::string("Incomplete ") + what + " escape sequence.");
      return -1;
    }
    int digit = hexValue(peek());
    if (digit == -1) {
      error(std::string("Invalid ") + what + " escape sequence.");
      return -1;
    }
    advance();
    // Shifting as unsigned avoids signed overflow when eight digits reach the top bit. For "4a"
    // the value goes 4, then 4 * 16 + 10 = 74.
    value = static_cast<int>((static_cast<unsigned>(value) << 4) | static_cast<unsigned>(digit));
  }
  return value;
}

void Lexer::readUnicodeEscape(std::string& out, int digits) {
  int value = readHex(digits, "Unicode");
  if (value < 0) return;
  // A code point needs at most four bytes in UTF-8.
  char buffer[4];
  int length = utf8Encode(value, buffer);
  out.append(buffer, static_cast<size_t>(length));
}

// Reads from just after an opening quote, or after the parenthesis that closes an interpolation.
// The result is Interpolation if it stopped at "%(", String otherwise.
Token Lexer::readString() {
  std::string text;
  Tok type = Tok::String;
  for (;;) {
    char c = advance();
    if (c == '"') break;
    if (c == '\0') {
      error("Unterminated string.");
      // Steps back onto the terminator so that the next call returns Eof instead of reading past
      // the end.
      --pos_;
      break;
    }
    if (c == '\n') ++line_;
    if (c == '%') {
      // Keeps the index into parens_ between 0 and 7. At the limit the error is reported and the
      // '%' is kept as plain text.
      if (numParens_ < 8) {
        if (peek() != '(') {
          error("Expect '(' after '%'.");
          continue;
        }
        advance();
        // The count starts at 1 for the parenthesis just consumed, which next() never sees.
        parens_[numParens_++] = 1;
        type = Tok::Interpolation;
        break;
      }
      error("Interpolation may only nest 8 levels deep.");
    }
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    char e = advance();
    switch (e) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case '%': text.push_back('%'); break;
      // The text can hold zero bytes, so its length must come from the std::string, not from a
      // terminator.
      case '0': text.push_back('\0'); break;
      case 'a': text.push_back('\a'); break;
      case 'b': text.push_back('\b'); break;
      case 'e': text.push_back('\33'); break;
      case 'f': text.push_back('\f'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 'v': text.push_back('\v'); break;
      case 'x': {
        int value = readHex(2, "byte");
        if (value >= 0) text.push_back(static_cast<char>(value));
        break;
      }
      case 'u': readUnicodeEscape(text, 4); break;
      case 'U': readUnicodeEscape(text, 8); break;
      case '\0':
        error("Unterminated string.");
        --pos_;
        // A break would leave only the switch and let the loop read on.
        goto done;
      default: {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "Invalid escape character '%c'.", e);
        error(buffer);
        // This newline was taken as the escape character, so the count at the top of the loop
        // missed it.
        if (e == '\n') ++line_;
        break;
      }
    }
  }
done:
  Token t = make(type);
  t.text = std::move(text);
  return t;
}

// Takes the content without decoding escapes or interpolation, then drops the first and last lines
// if they hold only spaces or tabs. A content of "\n  hi\n" gives begin 1 and end 5, leaving "
// hi" with its indentation.
Token Lexer::readRawString() {
  const char* contentStart = pos_;
  for (;;) {
    if (peek() == '"' && peekNext() == '"' && pos_[2] == '"') break;
    if (peek() == '\0') {
      error("Unterminated raw string.");
      Token t = make(Tok::String);
      t.text.assign(contentStart, pos_);
      return t;
    }
    if (peek() == '\n') ++line_;
    advance();
  }
  std::string content(contentStart, pos_);
  pos_ += 3;
  size_t first = content.find('\n');
  size_t begin = 0;
  size_t end = content.size();
  if (first != std::string::npos) {
    // The search stops at the newline at the latest, so reaching it means the first line is blank.
    if (content.find_first_not_of(" \t") >= first) begin = first + 1;
    size_t last = content.rfind('\n');
    size_t tail = content.find_first_not_of(" \t", last + 1);
    if (tail == std::string::npos) end = last;
  }
  Token t = make(Tok::String);
  // With a single newline and blanks around it, begin passes end: "\n" gives 1 and 0. The text
  // then stays empty, and the unsigned subtraction is not allowed to wrap.
  if (begin < end) t.text = content.substr(begin, end - begin);
  return t;
}

}  // namespace wren
