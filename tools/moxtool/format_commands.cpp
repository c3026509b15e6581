// moxtool scriptdata and moxtool font: the loader's readers and writers of the engine's
// scriptdata documents and font files, in either layout.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <set>

#include "scriptdata/FontData.h"
#include "scriptdata/ScriptData.h"
#include "tool.h"
#include "util/idstring_text.h"

namespace moxtool {

namespace {

namespace sd = vldhook::scriptdata;

// Reads one scriptdata document or font file whole and prints a summary, a dump or the same
// content re-encoded in the 32-bit or 64-bit layout. Each run function settles the action, the
// operand count and the layout before it touches the file, and a format_error from parsing becomes
// a Failure that names the path. Re-encoded bytes leave through emit_binary, readable results
// through out(). Dumper walks a document with a queue of tables instead of recursion, and the text
// helpers above it also serve the font summary. The two Command constants at the end tie the run
// functions to their names and help texts.
bool layout_is_32bit(const Args& args) {
  const std::string layout = args.value("layout", "64");
  if (layout != "32" && layout != "64") throw UsageError("--layout must be 32 or 64");
  return layout == "32";
}

// Binary results go to --out, or to standard output unless that is a terminal.
void emit_binary(const Args& args, const std::string& bytes) {
  // This branch comes before the terminal check because with --out nothing binary reaches standard
  // output, so it does not matter where that leads.
  if (args.flag("out")) {
    write_file(args.value("out"), bytes);
    return;
  }
  if (::isatty(1) == 1) throw UsageError("refusing to write binary data to a terminal: use --out FILE");
  // The length is passed explicitly because binary output can hold zero bytes, which would end a C
  // string early.
  out().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Nine significant digits are enough to read back the same float, at the price of showing its
// rounding: 0.1f prints as 0.100000001, while 1.0f prints as 1. NaN and the infinities are handled
// first so that their spelling does not depend on the C library. The longest results, such as
// -1.17549435e-38, fit the buffer easily.
std::string number_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// JSON has no literal for NaN or the infinities, so those become the strings "nan", "inf" and
// "-inf". A reader of the dump must therefore expect either a number or a string here.
std::string json_number(float value) {
  return std::isfinite(value) ? number_text(value) : "\"" + number_text(value) + "\"";
}

// Texts in the dump: the bytes in double quotes, with C escapes for quotes, backslashes and
// anything unprintable.
std::string quoted(const std::string& bytes) {
  std::string text = "\"";
  // The unsigned type keeps bytes from 0x80 up positive. A signed char holding 0xe9 would be
  // widened to a negative int and print as ffffffe9 instead of e9.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      // The escape takes four characters and the terminating zero. The text is handled byte by
      // byte, so a two-byte UTF-8 letter such as c3 a9 comes out as \xc3\xa9.
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      text += code;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

// Prints every table the root reaches once, in the order they are first reached; tables refer
// to each other by their number in the document, so shared and cyclic tables print plainly and
// no depth of nesting costs stack.
class Dumper {
 public:
  // Keeps a reference to the document, which must outlive the Dumper. The queue and the set of
  // seen tables are not reset, so one object serves for one run.
  Dumper(const sd::ScriptData& document, bool json) : document_(document), json_(json) {}

  std::string run() {
    // The root has to be formatted before the loop, because item() is what puts a table into the
    // queue. If the root is a plain value, the queue stays empty and no tables are printed.
    const std::string root = item(*document_.GetRoot());
    std::string tables;
    // Printing a table can append further tables to the queue, so the loop ends once no reachable
    // table is left. It does end on cycles: a table 0 that holds itself is queued by the root, and
    // its inner reference then finds it already seen and prints just its number.
    while (!pending_.empty()) {
      const sd::STable* table = pending_.front();
      pending_.pop_front();
      // An empty accumulator marks the first table, which gets no comma before it. This works
      // because json_table returns at least the braces of its object.
      tables += json_ ? json_table(*table, tables.empty()) : text_table(*table);
    }
    if (json_) return "{\"root\":" + root + ",\"tables\":[" + tables + "]}\n";
    return "root = " + root + "\n" + tables;
  }

 private:
  // Pointer subtraction counts elements, so the third table of the document's array gives 2. The
  // table must be an element of that array; for an STable stored elsewhere the subtraction would
  // be undefined.
  size_t number_of(const sd::STable& table) const {
    return static_cast<size_t>(&table - document_.GetTables().data());
  }

  // Formats one item on a single line. A table yields only its number here and its entries are
  // left to the queue, which keeps the call depth constant however deeply the tables nest. The
  // casts rely on GetId() naming the concrete class of the item.
  std::string item(const sd::SItem& value) {
    switch (value.GetId()) {
      case sd::ID_NIL: return json_ ? "{\"type\":\"nil\"}" : "nil";
      case sd::ID_TRUE: return json_ ? "{\"type\":\"boolean\",\"value\":true}" : "true";
      case sd::ID_FALSE: return json_ ? "{\"type\":\"boolean\",\"value\":false}" : "false";
      case sd::ID_NUMBER: {
        const float number = static_cast<const sd::SNum&>(value).GetValue();
        return json_ ? "{\"type\":\"number\",\"value\":" + json_number(number) + "}"
                     : number_text(number);
      }
      case sd::ID_STRING: {
        const std::string& text = static_cast<const sd::SString&>(value).GetValue();
        return json_ ? "{\"type\":\"string\",\"value\":" + json_string(text) + "}" : quoted(text);
      }
      case sd::ID_VECTOR: {
        const auto& v = static_cast<const sd::SVector&>(value).GetValue();
        return floats("vector", v.data(), v.size());
      }
      case sd::ID_QUATERNION: {
        const auto& q = static_cast<const sd::SQuaternion&>(value).GetValue();
        return floats("quaternion", q.data(), q.size());
      }
      case sd::ID_IDSTRING: {
        const std::string hex =
            vldhook::hex_idstring(static_cast<const sd::SIdstring&>(value).GetValue());
        return json_ ? "{\"type\":\"idstring\",\"value\":\"" + hex + "\"}" : "idstring(" + hex + ")";
      }
      case sd::ID_TABLE: {
        const auto& table = static_cast<const sd::STable&>(value);
        // insert() reports true only the first time a pointer is added, so a table shared by
        // several entries is queued once. Identity is the address, not the content: two equal
        // tables are both printed.
        if (seen_.insert(&table).second) pending_.push_back(&table);
        const std::string number = std::to_string(number_of(table));
        return json_ ? "{\"type\":\"table\",\"id\":" + number + "}" : "table #" + number;
      }
    }
    // Reached for an id that has no case above. The placeholder keeps the surrounding line or JSON
    // object well formed.
    return json_ ? "{\"type\":\"unknown\"}" : "?";
  }

  // Writes the components in the order they are stored, as vector(1, 2, 3) or, in JSON, as an
  // object whose value is the array [1, 2, 3]. Non-finite components go through json_number and
  // become strings inside that array.
  std::string floats(const char* type, const float* values, size_t count) const {
    std::string text = json_ ? std::string("{\"type\":\"") + type + "\",\"value\":[" : std::string(type) + "(";
    for (size_t i = 0; i < count; ++i)
      text += (i ? ", " : "") + (json_ ? json_number(values[i]) : number_text(values[i]));
    return text + (json_ ? "]}" : ")");
  }

  std::string text_table(const sd::STable& table) {
    std::string text = "table #" + std::to_string(number_of(table));
    // The metatable is an optional string, and a null pointer means there is none. The heading
    // then ends after the number.
    if (table.GetMetatable()) text += " metatable " + quoted(table.GetMetatable()->GetValue());
    text += "\n";
    for (const auto& [key, value] : table.GetEntries()) text += "  " + item(*key) + " = " + item(*value) + "\n";
    return text;
  }

  // Unlike the text form, this one writes the metatable member even when there is none, as null,
  // so each table object has the same three members.
  std::string json_table(const sd::STable& table, bool first) {
    std::string text = first ? "" : ",";
    text += "{\"id\":" + std::to_string(number_of(table)) + ",\"metatable\":";
    text += table.GetMetatable() ? json_string(table.GetMetatable()->GetValue()) : "null";
    text += ",\"entries\":[";
    bool first_entry = true;
    for (const auto& [key, value] : table.GetEntries()) {
      text += first_entry ? "" : ",";
      first_entry = false;
      text += "{\"key\":" + item(*key) + ",\"value\":" + item(*value) + "}";
    }
    return text + "]}";
  }

  const sd::ScriptData& document_;
  bool json_;
  std::set<const sd::STable*> seen_;
  std::deque<const sd::STable*> pending_;
};

// Turns the parser's format_error into a Failure that carries the path, which the parser is not
// given. Other exceptions pass through unchanged.
std::unique_ptr<sd::ScriptData> read_document(const std::string& path, const std::string& bytes) {
  try {
    return std::make_unique<sd::ScriptData>(bytes.size(),
                                            reinterpret_cast<const uint8_t*>(bytes.data()));
  } catch (const sd::format_error& e) {
    throw Failure(path + ": not a valid scriptdata document (" + e.what() + ")");
  }
}

// Operands are checked in two steps, so a mistyped action is reported as such even when FILE is
// absent too. In the option list, true marks an option that takes a value.
int run_scriptdata(const std::vector<std::string>& words) {
  const Args args(words, {{"json"}, {"layout", true}, {"out", true}});
  args.expect_positional(1, 2, "identify, recode or dump");
  const std::string& action = args.positional()[0];
  if (action != "identify" && action != "recode" && action != "dump")
    throw UsageError("unknown action '" + action + "'");
  args.expect_positional(2, 2, "FILE");
  // Evaluated for each action, not just recode, so a wrong --layout is refused before the file is
  // read.
  const bool to32 = layout_is_32bit(args);
  const std::string& path = args.positional()[1];
  const std::string bytes = read_file(path);
  // Handled before read_document on purpose: only the layout is determined, so a document whose
  // body would not parse can still get an answer.
  if (action == "identify") {
    const bool is32bit =
        sd::determine_is_32bit(bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    if (args.flag("json"))
      out() << "{\"is32bit\":" << (is32bit ? "true" : "false") << "}\n";
    else
      out() << (is32bit ? "32-bit" : "64-bit") << "\n";
    return 0;
  }
  const auto document = read_document(path, bytes);
  if (action == "recode") {
    emit_binary(args, document->GetRoot()->Serialise(to32));
    return 0;
  }
  out() << Dumper(*document, args.flag("json")).run();
  return 0;
}

// Follows the same order as run_scriptdata, but parses the font for both actions, so info fails on
// a file that recode could not read either.
int run_font(const std::vector<std::string>& words) {
  const Args args(words, {{"json"}, {"layout", true}, {"out", true}});
  args.expect_positional(1, 2, "info or recode");
  const std::string& action = args.positional()[0];
  if (action != "info" && action != "recode") throw UsageError("unknown action '" + action + "'");
  args.expect_positional(2, 2, "FILE");
  const bool to32 = layout_is_32bit(args);
  const std::string& path = args.positional()[1];
  const std::string bytes = read_file(path);
  sd::font::FontData font;
  bool is32bit = false;
  // Both calls belong inside the try, so that a format_error from the layout test and one from the
  // parser give the same message. The two variables are declared outside because the output below
  // needs them.
  try {
    is32bit = sd::font::FontData::is32bit(bytes);
    font = sd::font::FontData(bytes);
  } catch (const sd::format_error& e) {
    throw Failure(path + ": not a valid font file (" + e.what() + ")");
  }
  if (action == "recode") {
    emit_binary(args, font.Export(to32));
    return 0;
  }
  std::string values;
  // Joins the header values with commas for the JSON array or spaces for the text line. The
  // separator goes before each value except the first, so an empty list gives an empty string and
  // the array prints as [].
  for (size_t i = 0; i < font.values.size(); ++i)
    values += (i ? (args.flag("json") ? "," : " ") : "") + std::to_string(font.values[i]);
  if (args.flag("json")) {
    out() << "{\"is32bit\":" << (is32bit ? "true" : "false") << ",\"name\":" << json_string(font.name)
          << ",\"glyphs\":" << font.glyphs.size() << ",\"char_defs\":" << font.char_defs.size()
          << ",\"kernings\":" << font.kernings.size()
          << ",\"byte_value\":" << static_cast<int>(font.byte_value) << ",\"values\":[" << values
          << "]}\n";
    return 0;
  }
  // The cast of byte_value to int makes the stream print a number; a character type would be
  // written as a raw character.
  out() << "layout: " << (is32bit ? "32-bit" : "64-bit") << "\n"
        << "name: " << quoted(font.name) << "\n"
        << "glyphs: " << font.glyphs.size() << "\n"
        << "char_defs: " << font.char_defs.size() << "\n"
        << "kernings: " << font.kernings.size() << "\n"
        << "byte_value: " << static_cast<int>(font.byte_value) << "\n"
        << "values: " << values << "\n";
  return 0;
}

}  // namespace

// The options are declared in run_scriptdata and described here separately, so a change to one
// needs the same change in the other.
const Command kScriptdataCommand = {
    "scriptdata", "layout, recoding and a readable dump of scriptdata documents",
    "usage: moxtool scriptdata identify [--json] FILE\n"
    "       moxtool scriptdata recode [--layout 32|64] [--out OUT] FILE\n"
    "       moxtool scriptdata dump [--json] FILE\n"
    "\n"
    "The engine's binary scriptdata documents, read and written by the loader's own code (what\n"
    "mox.scriptdata does in the game).\n"
    "\n"
    "identify  prints 32-bit or 64-bit: the layout the header has (like\n"
    "          mox.scriptdata.identify, it does not check the rest of the document)\n"
    "recode    reads the document and writes it in the chosen layout (default 64, the one\n"
    "          the game reads) to OUT, or to standard output when that is not a terminal\n"
    "dump      prints the item tree: 'root = ITEM', then each table the root reaches, once,\n"
    "          as 'table #N' (its number in the document) and one '  KEY = VALUE' line per\n"
    "          entry. Items: nil, true, false, numbers, \"texts\", vector(x, y, z),\n"
    "          quaternion(x, y, z, w), idstring(16 hex digits), table #N\n"
    "\n"
    "  --json     identify: {is32bit}; dump: {root, tables: [{id, metatable, entries:\n"
    "             [{key, value}]}]}, every item as {type, value} (tables as {type, id})\n"
    "  --layout   32 or 64 (recode)\n"
    "  --out      file to write (recode)\n",
    run_scriptdata};

// The default layout of 64 named in this text comes from layout_is_32bit, which both commands
// share.
const Command kFontCommand = {
    "font", "contents and recoding of the engine's font files",
    "usage: moxtool font info [--json] FILE\n"
    "       moxtool font recode [--layout 32|64] [--out OUT] FILE\n"
    "\n"
    "info     prints the layout, the name, the number of glyphs, character definitions and\n"
    "         kerning pairs, and the header values\n"
    "recode   writes the font in the chosen layout (default 64, as the loader serves a font\n"
    "         registered with recode_type \"font\") to OUT, or to standard output when that\n"
    "         is not a terminal\n"
    "\n"
    "  --json     info as {is32bit, name, glyphs, char_defs, kernings, byte_value, values}\n"
    "  --layout   32 or 64 (recode)\n"
    "  --out      file to write (recode)\n",
    run_font};

}  // namespace moxtool
