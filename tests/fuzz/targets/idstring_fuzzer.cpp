// Fuzz target of the raw idstring notations: "#" on the Lua side (parse_lua_raw_idstring and
// to_idstring, through a real Lua state) and "@" on the Wren side (parse_wren_raw_idstring and
// Utils.normalise_hash, through the loader's Wren VM). The input is the text. Each side must
// agree with the notation's rules, with the hash for texts that are not the notation, and
// with its own text form read back.
#include <lua.hpp>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tweaker/wrenloader.h"
#include "util/idstring_hash.h"
#include "util/idstring_text.h"

using vldhook::RawNotation;

namespace {

// The length is tested first, so the loop stays inside the text. A count of 0 is true whenever
// `from` lies within the text, and check_wren_parser relies on that when the first digit is the
// bad one.
bool hex_digits(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Needs 16 hex digits at `from`: it checks neither length nor characters, so callers ask
// hex_digits first. The sixteen steps of 4 bits fill the 64-bit value exactly, the first digit
// ending up highest.
uint64_t hex_value(const std::string& text, size_t from) {
  uint64_t value = 0;
  for (size_t i = from; i < from + 16; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // Decimal digits sort below the letters, so one comparison picks the branch: '7' gives 7, 'c'
    // gives 12.
    value = value << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

RawNotation lua_parse(const std::string& text, uint64_t& value, size_t& stop) {
  return vldhook::parse_lua_raw_idstring(text.c_str(), text.size(), value, stop);
}

RawNotation wren_parse(const std::string& text, uint64_t& value, size_t& stop) {
  return vldhook::parse_wren_raw_idstring(text.c_str(), text.size(), value, stop);
}

// Holds the parser to what can be worked out apart from it: the shape of the text, the number its
// digits spell, and its own text form read back.
void check_lua_parser(const std::string& text) {
  uint64_t value = 0;
  size_t stop = 0;
  const RawNotation result = lua_parse(text, value, stop);
  const bool shape = !text.empty() && text[0] == '#' &&
                     (text.size() == 17 || (text.size() == 18 && text[17] == '!'));
  // Both sides being equal is the failure: "#12" lacks the shape, so only kNotRaw is right for it.
  if ((result == RawNotation::kNotRaw) == shape) moxfuzz::fail("Lua notation shape misjudged");
  if (result == RawNotation::kMalformed && (stop < 1 || stop >= 17))
    moxfuzz::fail("Lua notation stops outside its digits");
  // kRaw is not taken as proof of sixteen hex digits. A text accepted without them skips this
  // comparison and is held only to the read-back below.
  if (result == RawNotation::kRaw && hex_digits(text, 1, 16)) {
    const uint64_t digits = hex_value(text, 1);
    // The trailing '!' reverses the bytes: "#0123456789abcdef" is 0x0123456789abcdef, and with '!'
    // it is 0xefcdab8967452301.
    if (value != (text.size() == 17 ? digits : __builtin_bswap64(digits)))
      moxfuzz::fail("Lua notation converts to another number");
  }
  if (shape && hex_digits(text, 1, 16) && result != RawNotation::kRaw)
    moxfuzz::fail("Lua notation of 16 hex digits refused");
  if (result == RawNotation::kRaw) {
    const bool reversed = text.size() == 18;
    // A reversed value is swapped again before it is written, because the '!' makes the parser
    // swap it once more. Without this the read-back would give the reversed number.
    const std::string back =
        "#" + vldhook::hex_idstring(reversed ? __builtin_bswap64(value) : value) + (reversed ? "!" : "");
    uint64_t again = 0;
    if (lua_parse(back, again, stop) != RawNotation::kRaw || again != value)
      moxfuzz::fail("Lua notation does not read back its own text form");
  }
}

// This notation has no reversed form and takes only hex digits, so the result can be predicted for
// every text, malformed ones included.
void check_wren_parser(const std::string& text) {
  uint64_t value = 0;
  size_t stop = 0;
  const RawNotation result = wren_parse(text, value, stop);
  const bool shape = text.size() == 17 && text[0] == '@';
  const bool digits = shape && hex_digits(text, 1, 16);
  // "@12" has the wrong length and is not raw; "@0123456789abcdeg" has the right length but a bad
  // digit, so it is malformed.
  const RawNotation expected =
      !shape ? RawNotation::kNotRaw : digits ? RawNotation::kRaw : RawNotation::kMalformed;
  if (result != expected) moxfuzz::fail("Wren notation misjudged");
  if (result == RawNotation::kRaw && value != hex_value(text, 1))
    moxfuzz::fail("Wren notation converts to another number");
  // `stop` must be the first bad character: not a hex digit itself, with only hex digits between
  // the '@' and it. For "@0123456789abcdeg" that is index 16.
  if (result == RawNotation::kMalformed &&
      (stop < 1 || stop >= 17 || std::isxdigit(static_cast<unsigned char>(text[stop])) ||
       !hex_digits(text, 1, stop - 1)))
    moxfuzz::fail("Wren notation names the wrong character");
  // The Lua side reads the same digits to the same number.
  if (digits) {
    uint64_t lua_value = 0;
    if (lua_parse("#" + text.substr(1), lua_value, stop) != RawNotation::kRaw || lua_value != value)
      moxfuzz::fail("the two notations disagree");
  }
}

// to_idstring in a real Lua state, as a positional argument and as an options-table value.
struct LuaResult {
  bool ok;
  // Meaningful only when `ok` is true; `error` is filled only when it is false.
  uint64_t value;
  std::string error;
};

// A Lua C function receives nothing but the state, so run_to_idstring leaves the option name here
// before each call.
const char* g_option = nullptr;

// Runs under lua_pcall, so an error raised by to_idstring unwinds to run_to_idstring instead of
// ending the process.
int call_to_idstring(lua_State* L) {
  const uint64_t value = vldhook::to_idstring(L, 1, g_option);
  // The idstring travels as raw bytes in a userdata, since a double holds whole numbers exactly
  // only up to 2^53.
  std::memcpy(lua_newuserdata(L, sizeof value), &value, sizeof value);
  return 1;
}

// With `number` set, the text must hold at least 8 bytes: they are taken as the bits of a double,
// so infinities and NaNs can occur too.
LuaResult run_to_idstring(lua_State* L, const std::string& text, bool number, const char* option) {
  g_option = option;
  lua_settop(L, 0);
  lua_pushcfunction(L, call_to_idstring);
  if (number) {
    double d = 0;
    std::memcpy(&d, text.data(), sizeof d);
    lua_pushnumber(L, d);
  } else {
    lua_pushlstring(L, text.data(), text.size());
  }
  LuaResult result{};
  if (lua_pcall(L, 1, 1, 0) == 0) {
    result.ok = true;
    // Copied before the stack is cleared, as Lua may collect the userdata once nothing refers to
    // it.
    std::memcpy(&result.value, lua_touserdata(L, -1), sizeof result.value);
  } else {
    size_t length = 0;
    const char* message = lua_tolstring(L, -1, &length);
    result.error.assign(message ? message : "", message ? length : 0);
  }
  lua_settop(L, 0);
  return result;
}

// For a text, the option name must make no difference: both passes expect the same idstring or the
// same kind of error.
void check_lua_function(lua_State* L, const std::string& text) {
  uint64_t raw = 0;
  size_t stop = 0;
  const RawNotation notation = lua_parse(text, raw, stop);
  for (const char* option : {static_cast<const char*>(nullptr), "options.language"}) {
    const LuaResult result = run_to_idstring(L, text, false, option);
    if (notation == RawNotation::kMalformed) {
      if (result.ok || result.error.find("Failed to parse raw idstring") == std::string::npos)
        moxfuzz::fail("a malformed raw idstring is not a Lua error");
      continue;
    }
    if (!result.ok) moxfuzz::fail("to_idstring refused a text: " + result.error);
    const uint64_t expected =
        notation == RawNotation::kRaw ? raw : vldhook::idstring_hash(text.data(), text.size());
    if (result.value != expected) moxfuzz::fail("to_idstring gives another idstring");
  }
  if (text.size() == sizeof(double)) {
    // A number: hashed as Lua's text of it when positional, refused in an options table.
    const LuaResult positional = run_to_idstring(L, text, true, nullptr);
    const LuaResult optioned = run_to_idstring(L, text, true, "options.language");
    // A refused number passes only if the message is a parse failure; the value of an accepted one
    // is not compared.
    if (!positional.ok && positional.error.find("Failed to parse") == std::string::npos)
      moxfuzz::fail("to_idstring refused a number: " + positional.error);
    if (optioned.ok || optioned.error.find("Invalid type 'number'") == std::string::npos)
      moxfuzz::fail("an options-table number was accepted");
  }
}

// The fiber catches a Wren error and returns it as text, so wrenCall succeeds either way and the
// prefix "ok:" or "error:" tells the outcome.
constexpr const char* kDriver = R"wren(
import "base/native/Utils_001" for Utils
class Driver {
  static normalise(text) {
    var fiber = Fiber.new { Utils.normalise_hash(text) }
    var result = fiber.try()
    if (fiber.error != null) return "error:%(fiber.error)"
    return "ok:" + result
  }
}
)wren";

WrenHandle* g_normalise = nullptr;

// The lock is held until the answer has been copied into the returned string, because the bytes
// belong to the VM.
std::string wren_normalise(const std::string& text) {
  auto lock = vldhook::wren::lock_wren_vm();
  WrenVM* vm = vldhook::wren::get_wren_vm();
  wrenEnsureSlots(vm, 2);
  // Slot 0 holds the receiver and slot 1 the argument; the call leaves its result in slot 0.
  wrenGetVariable(vm, "fuzz", "Driver", 0);
  wrenSetSlotBytes(vm, 1, text.data(), text.size());
  if (wrenCall(vm, g_normalise) != WREN_RESULT_SUCCESS) moxfuzz::fail("the Wren driver failed");
  int length = 0;
  const char* bytes = wrenGetSlotBytes(vm, 0, &length);
  return std::string(bytes, static_cast<size_t>(length));
}

void check_wren_function(const std::string& text) {
  const std::string answer = wren_normalise(text);
  // Here the '@' alone decides. "@12" is kNotRaw to the parser, yet normalise_hash must refuse it
  // rather than hash it.
  const bool notation = !text.empty() && text[0] == '@';
  uint64_t raw = 0;
  size_t stop = 0;
  const RawNotation parsed = wren_parse(text, raw, stop);
  if (notation && parsed != RawNotation::kRaw) {
    if (answer.rfind("error:Invalid hash path: bad ", 0) != 0)
      moxfuzz::fail("a malformed Wren hash path was accepted: " + answer);
    return;
  }
  const uint64_t expected = notation ? raw : vldhook::idstring_hash(text.data(), text.size());
  if (answer != "ok:@" + vldhook::hex_idstring(expected))
    moxfuzz::fail("Utils.normalise_hash gives " + answer);
}

lua_State* g_lua = nullptr;

}  // namespace

// The log is quieted before the loader is used, so the logger's first use happens in the scratch
// folder. The driver module must run before any input, since wren_normalise looks up its class by
// name.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  g_lua = luaL_newstate();
  auto lock = vldhook::wren::lock_wren_vm();
  if (vldhook::wren::run_module("fuzz", kDriver) != WREN_RESULT_SUCCESS)
    moxfuzz::fail("the Wren driver does not compile");
  g_normalise = wrenMakeCallHandle(vldhook::wren::get_wren_vm(), "normalise(_)");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_lua_parser(text);
  check_wren_parser(text);
  check_lua_function(g_lua, text);
  check_wren_function(text);
  return 0;
}
