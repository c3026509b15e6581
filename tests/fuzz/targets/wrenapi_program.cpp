// The wrenapi grammar: a recursive writer of statements and values over the input bytes. An
// input that ends inside a statement reads as zeros from there, which complete the statement
// with the first choice of each table; the program ends with the input.
#include "wrenapi_program.h"

#include <cstdio>
#include <string>

namespace moxfuzz::wrenapi {

namespace {

// Numbers that break conversions: signs, infinities, NaN, the 32- and 64-bit edges, and the
// two halves of the XML and DBForeignFile tags (0x5f8d2e17a3c94b61, 0xb4cb844461d94c07).
const char* const kNumbers[] = {
    "0",          "1",          "-1",         "0.5",         "2",          "3",
    "16",         "255",        "-0",         "1e308",       "-1e308",     "(1/0)",
    "(-1/0)",     "(0/0)",      "2147483648", "4294967295",  "4294967296", "9007199254740993",
    "-9223372036854775808",     "1e9",        "1641630727",  "3033236548", "2747878241",
    "1603087895", "65536",      "1e-300"};

// Texts for every kind of argument: names, "@" literals (only well-formed ones or ones of
// another length: a malformed 17-character literal ends the process by design), paths inside
// the scratch game folder, XML texts, import names, zero bytes and long texts.
const char* const kStrings[] = {
    "",
    "a",
    "\\0",
    "a\\0b",
    "@0123456789abcdef",
    "@0123456789ABCDEF",
    "@12",
    "units/a",
    "xml",
    "io",
    "io/a.txt",
    "io/sub",
    "io/missing",
    ".",
    "<a/>",
    "<r a=\\\"1\\\" b=\\\"2\\\"><c/><!-- note --><d e=\\\"f\\\"><g/></d></r>",
    "<?xml version=\\\"1.0\\\"?><root><![CDATA[x<y]]><item id=\\\"&amp;\\\"/></root>",
    "<bad",
    "<a><b></a>",
    "\\xc3\\xa9",
    "!--",
    "base/native",
    "base/native/DB_001",
    "meta",
    "./lib",
    ".../lib",
    "__raw_force_load/fuzzmod/lib",
    "fuzzmod/lib",
    "othermod/x",
    "\\\"",
    "fuzz/h0",
    "load_file",
    "\\%(",
    "io/a.txt\\0hidden",
    "random",
    "@ffffffffffffffff",
    "io/sub/b.xml",
};
constexpr int kStringCount = sizeof kStrings / sizeof kStrings[0];
// The long texts, written as expressions: a name of 9000 bytes and an unclosed nest.
const char* const kLongStrings[] = {"(\"x\" * 9000)", "(\"<a>\" * 3000)"};
// Indices of the XML texts of kStrings.
const int kXmlTexts[] = {14, 15, 16, 18};

const char* const kXmlGetters[] = {
    "type",        "text",          "string",      "name",         "attribute_names",
    "next",        "prev",          "parent",      "first_child",  "last_child",
    "is_element",  "next_element",  "ensure_element_next",         "element_children"};

const char* const kClasses[] = {"XML",          "IO",        "Random",     "Fiber", "Fn",
                                "DBForeignFile", "DBAssetHook", "DBManager", "Cb",    "Object"};

template <typename T, size_t N>
constexpr int count_of(const T (&)[N]) {
  return static_cast<int>(N);
}

class Writer {
 public:
  Writer(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }

  int byte() { return at_ < size_ ? data_[at_++] : 0; }
  int pick(int count) { return byte() % count; }

  std::string var() { return "v" + std::to_string(pick(kVariables)); }

  std::string number() { return kNumbers[pick(count_of(kNumbers))]; }

  std::string string() {
    const int index = byte() % (kStringCount + count_of(kLongStrings));
    if (index >= kStringCount) return kLongStrings[index - kStringCount];
    return std::string("\"") + kStrings[index] + "\"";
  }

  std::string value(int depth) {
    switch (pick(kValueKinds)) {
      case kNull: return "null";
      case kNumber: return number();
      case kString: return string();
      case kVariable: return var();
      case kParameter:
        if (!in_callback_) return var();
        return pick(2) ? "a" : "b";
      case kList: {
        if (depth >= kMaxDepth) return "[]";
        const int count = pick(4);
        std::string out = "[";
        for (int i = 0; i < count; ++i) out += (i ? ", " : "") + value(depth + 1);
        return out + "]";
      }
      case kMap: {
        if (depth >= kMaxDepth) return "{}";
        const int count = pick(3);
        std::string out = "{";
        for (int i = 0; i < count; ++i) {
          const std::string key = map_key();
          out += (i ? ", " : "") + key + ": " + value(depth + 1);
        }
        return out + "}";
      }
      case kParsedXml:
        return std::string("XML.try_parse(\"") + kStrings[kXmlTexts[pick(count_of(kXmlTexts))]] +
               "\")";
      case kForged: {
        const int kind = pick(3);
        const std::string first = number();
        return "F.forge(" + std::to_string(kind) + ", " + first + ", " + number() + ")";
      }
      case kRandomObject: return "Random.new(" + number() + ")";
      case kFileObject: return "DBForeignFile.from_string(" + string() + ")";
      case kHookObject: return "H.hook(" + std::to_string(pick(4)) + ")";
      case kBool: return pick(2) ? "true" : "false";
      case kClass: return kClasses[pick(count_of(kClasses))];
      case kCurrentFiber: return "Fiber.current";
      case kRange: return "(0.." + std::to_string(pick(4)) + ")";
      default:
        if (depth >= kMaxDepth) return "null";
        return callback(depth, "");
    }
  }

  // A key a map takes: a list or a map as a key would abort even where nothing else can (in
  // the answer of a loader, where a failure ends the process by design).
  std::string map_key() {
    switch (pick(4)) {
      case 0: return "null";
      case 1: return number();
      case 2: return string();
      default: return kClasses[pick(count_of(kClasses))];
    }
  }

  // A callback whose body is a block one level down and whose answer is a variable or a value.
  std::string callback(int depth, const std::string& indent) {
    const bool outer = in_callback_;
    in_callback_ = true;
    std::string body = block(depth + 1, indent + "    ");
    body += indent + "    return " + (pick(3) ? var() : value(depth + 1)) + "\n";
    in_callback_ = outer;
    return "Cb.new(Fn.new {|a, b|\n" + body + indent + "  })";
  }

  // A value for a path argument: mostly the scratch paths, sometimes anything.
  std::string path(int depth) { return pick(4) ? string() : value(depth); }

  // A statement of one line or more, each line indented by `indent`. Every call of the API
  // runs in a fiber of its own (F.t) so that a refusal ends that statement only; the fiber
  // operations run bare, in the fiber of the program or of the callback that holds them.
  std::string statement(int depth, const std::string& indent) {
    const int kind = pick(kStatementKinds);
    const std::string v = var();
    switch (kind) {
      case kAssign: return wrapped(indent, v + " = " + value(depth));
      case kTryParse: return wrapped(indent, v + " = XML.try_parse(" + path(depth) + ")");
      case kStrictParse: return wrapped(indent, v + " = D.xml(" + path(depth) + ")");
      case kXmlGet: {
        const std::string node = var();
        return wrapped(indent, v + " = " + node + "." + kXmlGetters[pick(count_of(kXmlGetters))]);
      }
      case kXmlSet: {
        const std::string node = var();
        switch (pick(4)) {
          case 0: return wrapped(indent, node + ".text = " + value(depth));
          case 1: return wrapped(indent, node + ".name = " + value(depth));
          case 2: {
            const std::string key = value(depth);
            return wrapped(indent, node + "[" + key + "] = " + value(depth));
          }
          default: return wrapped(indent, v + " = " + node + "[" + value(depth) + "]");
        }
      }
      case kXmlEdit: {
        const std::string node = var();
        switch (pick(6)) {
          case 0: return wrapped(indent, v + " = " + node + ".create_element(" + value(depth) + ")");
          case 1: return wrapped(indent, node + ".delete()");
          case 2: return wrapped(indent, node + ".detach()");
          case 3: return wrapped(indent, v + " = " + node + ".clone()");
          case 4: return wrapped(indent, node + ".attach(" + value(depth) + ")");
          default: {
            const std::string child = value(depth);
            return wrapped(indent, node + ".attach(" + child + ", " + value(depth) + ")");
          }
        }
      }
      case kHook: return hook(depth, indent, v);
      case kForeignFile:
        switch (pick(4)) {
          case 0: return wrapped(indent, v + " = DBForeignFile.from_string(" + value(depth) + ")");
          case 1: return wrapped(indent, v + " = D.ofFile(" + path(depth) + ")");
          case 2: {
            const std::string name = value(depth);
            return wrapped(indent, v + " = D.ofAsset(" + name + ", " + value(depth) + ")");
          }
          default: {
            const std::string name = value(depth);
            return wrapped(indent,
                           v + " = DBManager.load_asset_contents(" + name + ", " + value(depth) + ")");
          }
        }
      case kIO:
        switch (pick(6)) {
          case 0: {
            const std::string where = path(depth);
            return wrapped(indent, v + " = IO.listDirectory(" + where + ", " + value(depth) + ")");
          }
          case 1: return wrapped(indent, v + " = IO.info(" + path(depth) + ")");
          case 2: return wrapped(indent, v + " = D.read(" + path(depth) + ")");
          case 3: return wrapped(indent, v + " = IO.has_native_module(" + value(depth) + ")");
          case 4: return wrapped(indent, v + " = IO.idstring_hash(" + value(depth) + ")");
          default: return wrapped(indent, "IO.dynamic_import(" + path(depth) + ")");
        }
      case kEnvironment:
        if (pick(2)) return wrapped(indent, v + " = Environment.mod_directory");
        return wrapped(indent, v + " = Environment.mod_directory_at_depth(" +
                                   (pick(2) ? std::to_string(pick(6)) : value(depth)) + ")");
      case kUtils: return wrapped(indent, v + " = Utils.normalise_hash(" + value(depth) + ")");
      case kPublish: {
        const std::string name = pick(2) ? string() : value(depth);
        return wrapped(indent, "P.register(" + name + ", " + value(depth) + ")");
      }
      case kRandom:
        switch (pick(4)) {
          case 0: return wrapped(indent, v + " = Random.new(" + value(depth) + ")");
          case 1: {
            const int tag = pick(3);
            const std::string first = number();
            return wrapped(indent, v + " = F.forge(" + std::to_string(tag) + ", " + first + ", " +
                                       number() + ")");
          }
          case 2: return wrapped(indent, v + " = " + var() + ".int()");
          default: return wrapped(indent, v + " = " + var() + ".float()");
        }
      case kNewFiber:
        if (depth >= kMaxDepth) return wrapped(indent, v + " = Fiber.current");
        return wrapped(indent, v + " = Fiber.new {\n" + block(depth + 1, indent + "    ") +
                                   indent + "  }");
      case kNewCallback:
        if (depth >= kMaxDepth) return wrapped(indent, v + " = null");
        return wrapped(indent, v + " = " + callback(depth, indent));
      case kSetTweak: return wrapped(indent, "T.use(" + value(depth) + ")");
      case kFiberOp:
        switch (pick(7)) {
          case 0: return indent + "F.yield_()\n";
          case 1: return indent + "F.yield_(" + v + ")\n";
          case 2: return indent + "F.suspend_()\n";
          case 3: return indent + "F.go(" + v + ")\n";
          case 4: return wrapped(indent, v + ".call()");
          case 5: return wrapped(indent, v + " = " + var() + ".try()");
          default: return wrapped(indent, "Fiber.abort(" + value(depth) + ")");
        }
      case kLoop: {
        if (in_loop_) return wrapped(indent, v + " = " + value(depth));
        const int count = pick(kMaxLoop + 1);
        in_loop_ = true;
        const std::string body = statement(depth, indent + "  ");
        in_loop_ = false;
        return indent + "for (i in 0..." + std::to_string(count) + ") {\n" + body + indent + "}\n";
      }
      case kBigTree: {
        const std::string node = var();
        if (pick(2)) return wrapped(indent, v + " = D.deep(" + node + ", " + std::to_string(byte() * 40) + ")");
        return wrapped(indent, v + " = D.wide(" + node + ", " + std::to_string(byte() * 8) + ")");
      }
      case kCollect: return indent + "System.gc()\n";
      case kLog: return wrapped(indent, "Logger.log(" + value(depth) + ")");
      default: {
        const std::string receiver = var();
        const std::string first = value(depth);
        const std::string second = value(depth);
        switch (pick(3)) {
          case 0: return wrapped(indent, v + " = " + receiver + ".call(" + first + ", " + second + ")");
          case 1: return wrapped(indent, v + " = " + receiver + ".load_file(" + first + ", " + second + ")");
          default: return wrapped(indent, v + " = T.tweak(" + first + ", " + second + ", " + var() + ")");
        }
      }
    }
  }

  std::string block(int depth, const std::string& indent) {
    const int count = pick(kMaxBlock + 1);
    std::string out;
    for (int i = 0; i < count; ++i) out += statement(depth, indent);
    return out;
  }

 private:
  static std::string wrapped(const std::string& indent, const std::string& line) {
    return indent + "F.t {\n" + indent + "  " + line + "\n" + indent + "}\n";
  }

  std::string hook(int depth, const std::string& indent, const std::string& v) {
    const std::string target = var();
    switch (pick(13)) {
      case 0: return wrapped(indent, v + " = H.hook(" + std::to_string(pick(4)) + ")");
      case 1: {
        const std::string name = value(depth);
        return wrapped(indent, v + " = H.reg(" + name + ", " + value(depth) + ")");
      }
      case 2: return wrapped(indent, target + ".fallback = " + value(depth));
      case 3: return wrapped(indent, v + " = " + target + ".fallback");
      case 4: return wrapped(indent, v + " = " + target + ".mode");
      case 5: return wrapped(indent, v + " = " + target + ".enabled");
      case 6: return wrapped(indent, target + ".disable()");
      case 7: return wrapped(indent, v + " = " + target + ".plain_file");
      case 8: return wrapped(indent, target + ".plain_file = " + path(depth));
      case 9: return wrapped(indent, v + " = " + target + ".direct_bundle");
      case 10: {
        const std::string name = value(depth);
        return wrapped(indent, target + ".set_direct_bundle(" + name + ", " + value(depth) + ")");
      }
      case 11: return wrapped(indent, v + " = " + target + ".wren_loader");
      default: return wrapped(indent, target + ".wren_loader = " + value(depth));
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool in_callback_ = false;
  bool in_loop_ = false;
};

}  // namespace

std::string program(const uint8_t* data, size_t size) {
  Writer writer(data, size);
  std::string out = "{\n";
  for (int i = 0; i < kVariables; ++i) out += "  var v" + std::to_string(i) + " = null\n";
  for (int i = 0; i < kMaxStatements && !writer.done(); ++i) out += writer.statement(0, "  ");
  return out + "}\n";
}

}  // namespace moxfuzz::wrenapi
