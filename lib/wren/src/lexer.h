// Turns module source bytes into tokens, including string interpolation and raw strings.
#pragma once

#include <functional>
#include <string>

#include "value.h"

namespace wren {

// Declares the token kinds, the token record and a lexer that hands out one token per call to
// next. The inline readers move over the source without checking a length, so the text has to end
// with a zero byte.
enum class Tok : uint8_t {
  LeftParen, RightParen, LeftBracket, RightBracket, LeftBrace, RightBrace, Colon, Dot, DotDot,
  DotDotDot, Comma, Star, Slash, Percent, Hash, Plus, Minus, LtLt, GtGt, Pipe, PipePipe, Caret,
  Amp, AmpAmp, Bang, Tilde, Question, Eq, Lt, Gt, LtEq, GtEq, EqEq, BangEq,
  As, Break, Class, Construct, Continue, Else, False, For, Foreign, If, Import, In, Is, Null,
  Return, Static, Super, This, True, Var, While,
  Field, StaticField, Name, Number, String, Interpolation, Line, Error, Eof, Count
};

struct Token {
  Tok type = Tok::Eof;
  const char* start = nullptr;
  int length = 0;
  int line = 1;
  double number = 0;
  std::string text;  // decoded contents of string and interpolation tokens
};

class Lexer {
 public:
  using ErrorSink = std::function<void(int line, const std::string& message)>;
  Lexer(const char* source, ErrorSink sink);
  // Produces the next token; returns Eof forever at the end.
  Token next();

 private:
  char peek() const { return *pos_; }
  // At the terminator there is no further byte to look at; without this check the lookahead would
  // read past the buffer.
  char peekNext() const { return *pos_ == '\0' ? '\0' : pos_[1]; }
  char advance() { return *pos_++; }
  bool match(char c);
  Token make(Tok type);
  Token twoChar(char c, Tok two, Tok one);
  void skipBlockComment();
  Token readName();
  Token readNumber();
  Token readHexNumber();
  Token readString();
  Token readRawString();
  int readHex(int digits, const char* what);
  void readUnicodeEscape(std::string& out, int digits);
  // Reports under the value of line_ at the time of the call.
  void error(const std::string& message) { sink_(line_, message); }

  const char* pos_;
  const char* tokenStart_;
  int line_ = 1;
  // Has room for eight entries and no initial values, so numParens_ must stay between 0 and 8.
  int parens_[8];
  int numParens_ = 0;
  ErrorSink sink_;
};

}  // namespace wren
