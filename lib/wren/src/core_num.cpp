// Primitives of Num, and number formatting/parsing as the C library does it.
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>

#include "core_util.h"

namespace wren {

// Writes the text into out, which must have room for kNumberTextSize characters, and returns the
// length without the terminator. NaN and the infinities are spelled out here so that the text does
// not depend on the C library.
size_t formatNumber(double value, char* out) {
  if (std::isnan(value)) return static_cast<size_t>(std::snprintf(out, kNumberTextSize, "nan"));
  if (std::isinf(value)) {
    const char* text = value > 0 ? "infinity" : "-infinity";
    return static_cast<size_t>(std::snprintf(out, kNumberTextSize, "%s", text));
  }
  // Integers below 10^14 print as their plain digits under %.14g (-0 keeps its sign there);
  // writing them directly spares the general conversion for the commonest numbers.
  bool negativeZero = value == 0 && std::signbit(value);
  if (std::trunc(value) == value && std::fabs(value) < 1e14 && !negativeZero) {
    // Exact, since the value is whole and its size is below 1e14.
    auto integer = static_cast<int64_t>(value);
    uint64_t digits = static_cast<uint64_t>(integer < 0 ? -integer : integer);
    char reversed[20];
    size_t count = 0;
    // Digits come out lowest first and are turned round below: -120 is collected as 0, 2, 1 and
    // written as "-120", length 4. Testing at the end of the loop makes zero produce one digit.
    do {
      reversed[count++] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    } while (digits != 0);
    size_t length = 0;
    if (integer < 0) out[length++] = '-';
    while (count > 0) out[length++] = reversed[--count];
    out[length] = '\0';
    return length;
  }
  int length = std::snprintf(out, kNumberTextSize, "%.14g", value);
  // snprintf follows the current locale, which may use a comma as its decimal point; number text
  // must have a dot.
  for (char* c = out; *c != '\0'; ++c) {
    if (*c == ',') *c = '.';
  }
  return static_cast<size_t>(length);
}

std::string formatNumber(double value) {
  char buffer[kNumberTextSize];
  return std::string(buffer, formatNumber(value, buffer));
}

ObjString* numToString(WrenVM* vm, double value) {
  char buffer[kNumberTextSize];
  return newString(vm, buffer, formatNumber(value, buffer));
}

// Returns how many characters were used, counting leading white space, or 0 when no number was
// found. The caller decides what leftover text means. The text must end in a null character.
size_t parseDouble(const char* text, double* out, bool* rangeError) {
  // Created once and then kept. Parsing with it expects a dot as the decimal point, whatever
  // locale the process has set.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  // strtod_l sets errno on failure but does not clear it on success, so an old ERANGE would be
  // taken for a new one.
  errno = 0;
  *out = strtod_l(text, &end, cLocale);
  *rangeError = errno == ERANGE;
  return static_cast<size_t>(end - text);
}

// Truncates towards zero and keeps the low 32 bits, so -1 becomes 4294967295 and 4294967298
// becomes 2. The bitwise operators pass their operands through here, which is why their results
// are not negative.
uint32_t doubleToUint32(double value) {
  int64_t wide;
  // Casting NaN or a value outside the int64_t range is undefined in C++, so these take INT64_MIN,
  // whose low 32 bits are zero. The upper bound itself is excluded because 2^63 does not fit,
  // while -2^63 does.
  if (std::isnan(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
    wide = INT64_MIN;
  } else {
    wide = static_cast<int64_t>(value);
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(wide) & 0xffffffffu);
}

namespace {

// Generates one operator from its name, the C++ operator and the macro that wraps the result. The
// right operand is checked because a script can pass anything there; the receiver is taken to be a
// number.
#define NUM_INFIX(name, op, Result)                                                 \
  bool num_##name(WrenVM* vm, Value* args) {                                        \
    if (!validateNum(vm, args[1], "Right operand")) return false;                  \
    Result(asNum(args[0]) op asNum(args[1]));                                       \
  }
NUM_INFIX(plus, +, RETURN_NUM)
NUM_INFIX(minus, -, RETURN_NUM)
NUM_INFIX(times, *, RETURN_NUM)
NUM_INFIX(divide, /, RETURN_NUM)
NUM_INFIX(lt, <, RETURN_BOOL)
NUM_INFIX(gt, >, RETURN_BOOL)
NUM_INFIX(lte, <=, RETURN_BOOL)
NUM_INFIX(gte, >=, RETURN_BOOL)
#undef NUM_INFIX

#define NUM_BITWISE(name, expr)                                                     \
  bool num_##name(WrenVM* vm, Value* args) {                                        \
    if (!validateNum(vm, args[1], "Right operand")) return false;                  \
    uint32_t a = doubleToUint32(asNum(args[0]));                                    \
    uint32_t b = doubleToUint32(asNum(args[1]));                                    \
    RETURN_NUM(static_cast<double>(static_cast<uint32_t>(expr)));                   \
  }
NUM_BITWISE(and, a & b)
NUM_BITWISE(or, a | b)
NUM_BITWISE(xor, a ^ b)
NUM_BITWISE(shl, a << (b & 31))
NUM_BITWISE(shr, a >> (b & 31))
#undef NUM_BITWISE

#define NUM_MATH(name, fn) \
  bool num_##name(WrenVM*, Value* args) { RETURN_NUM(fn(asNum(args[0]))); }
NUM_MATH(abs, std::fabs)
NUM_MATH(acos, std::acos)
NUM_MATH(asin, std::asin)
NUM_MATH(atan, std::atan)
NUM_MATH(cbrt, std::cbrt)
NUM_MATH(ceil, std::ceil)
NUM_MATH(cos, std::cos)
NUM_MATH(floor, std::floor)
NUM_MATH(round, std::round)
NUM_MATH(sin, std::sin)
NUM_MATH(sqrt, std::sqrt)
NUM_MATH(tan, std::tan)
NUM_MATH(log, std::log)
NUM_MATH(log2, std::log2)
NUM_MATH(exp, std::exp)
#undef NUM_MATH

bool num_mod(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Right operand")) return false;
  // The result takes the sign of the left operand: -5 % 3 is -2.
  RETURN_NUM(std::fmod(asNum(args[0]), asNum(args[1])));
}
bool num_eqeq(WrenVM*, Value* args) {
  // Comparing with something that is not a number is simply unequal, not an error, unlike the
  // ordering operators. Between numbers the double comparison applies, so NaN differs from itself.
  if (!isNum(args[1])) RETURN_VAL(kFalse);
  RETURN_BOOL(asNum(args[0]) == asNum(args[1]));
}
bool num_bangeq(WrenVM*, Value* args) {
  if (!isNum(args[1])) RETURN_VAL(kTrue);
  RETURN_BOOL(asNum(args[0]) != asNum(args[1]));
}
bool num_negate(WrenVM*, Value* args) { RETURN_NUM(-asNum(args[0])); }
bool num_bitwiseNot(WrenVM*, Value* args) {
  // Inverts within 32 unsigned bits, so ~0 is 4294967295 and not -1.
  RETURN_NUM(static_cast<double>(~doubleToUint32(asNum(args[0]))));
}
// Builds a range that includes its right end; num_dotDotDot differs in passing false to leave it
// out.
bool num_dotDot(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Right hand side of range")) return false;
  RETURN_VAL(objVal(newRange(vm, asNum(args[0]), asNum(args[1]), true)));
}
bool num_dotDotDot(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Right hand side of range")) return false;
  RETURN_VAL(objVal(newRange(vm, asNum(args[0]), asNum(args[1]), false)));
}
// The fraction keeps the sign of the number. For -2.75 this gives -0.75, while num_truncate gives
// -2 from the same split.
bool num_fraction(WrenVM*, Value* args) {
  double integral;
  RETURN_NUM(std::modf(asNum(args[0]), &integral));
}
bool num_truncate(WrenVM*, Value* args) {
  double integral;
  std::modf(asNum(args[0]), &integral);
  RETURN_NUM(integral);
}
bool num_sign(WrenVM*, Value* args) {
  double v = asNum(args[0]);
  // Zero and NaN both fail the two comparisons and give 0.
  RETURN_NUM(v > 0 ? 1 : (v < 0 ? -1 : 0));
}
bool num_isInfinity(WrenVM*, Value* args) { RETURN_BOOL(std::isinf(asNum(args[0]))); }
bool num_isNan(WrenVM*, Value* args) { RETURN_BOOL(std::isnan(asNum(args[0]))); }
bool num_isInteger(WrenVM*, Value* args) {
  double v = asNum(args[0]);
  // Infinity equals its own truncation, so without this test it would count as an integer.
  if (std::isnan(v) || std::isinf(v)) RETURN_VAL(kFalse);
  RETURN_BOOL(std::trunc(v) == v);
}
bool num_toString(WrenVM* vm, Value* args) { RETURN_VAL(objVal(numToString(vm, asNum(args[0])))); }
bool num_atan2(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "x value")) return false;
  // The receiver is the y coordinate and the argument is x.
  RETURN_NUM(std::atan2(asNum(args[0]), asNum(args[1])));
}
bool num_pow(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Power value")) return false;
  RETURN_NUM(std::pow(asNum(args[0]), asNum(args[1])));
}
bool num_min(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Other value")) return false;
  double a = asNum(args[0]);
  double b = asNum(args[1]);
  // A comparison with NaN is false, so if either side is NaN the argument is returned. num_max
  // behaves the same way.
  RETURN_NUM(a <= b ? a : b);
}
bool num_max(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Other value")) return false;
  double a = asNum(args[0]);
  double b = asNum(args[1]);
  RETURN_NUM(a > b ? a : b);
}
bool num_clamp(WrenVM* vm, Value* args) {
  if (!validateNum(vm, args[1], "Min value")) return false;
  if (!validateNum(vm, args[2], "Max value")) return false;
  double v = asNum(args[0]);
  double lo = asNum(args[1]);
  double hi = asNum(args[2]);
  // The lower bound is tested first and wins if the bounds are crossed: 5 clamped to 10 and 0
  // gives 10. A NaN receiver passes through unchanged.
  RETURN_NUM(v < lo ? lo : (v > hi ? hi : v));
}

// Text that is not a number gives null, while a number out of range raises an error.
bool num_fromString(WrenVM* vm, Value* args) {
  if (!validateString(vm, args[1], "Argument")) return false;
  ObjString* s = asString(args[1]);
  if (s->length == 0) RETURN_VAL(kNull);
  double value = 0;
  bool rangeError = false;
  size_t used = parseDouble(s->chars, &value, &rangeError);
  // Trailing white space is allowed: a space, or one of the control characters from tab to
  // carriage return. "12 " gives 12, but "12px" stops after 2 of its 4 characters and gives null.
  while (used < s->length && (s->chars[used] == ' ' || (s->chars[used] >= '\t' && s->chars[used] <= '\r'))) {
    ++used;
  }
  if (rangeError) RETURN_ERROR("Number literal is too large.");
  if (used < s->length) RETURN_VAL(kNull);
  RETURN_NUM(value);
}
bool num_infinity(WrenVM*, Value* args) { RETURN_NUM(HUGE_VAL); }
// Given as the bits of the Value itself, so it goes through RETURN_VAL, where the neighbouring
// constants are doubles passed to RETURN_NUM.
bool num_nan(WrenVM*, Value* args) { RETURN_VAL(0x7ff8000000000000ULL); }
bool num_pi(WrenVM*, Value* args) { RETURN_NUM(3.14159265358979323846264338327950288); }
bool num_tau(WrenVM*, Value* args) { RETURN_NUM(6.28318530717958647692528676655900577); }
bool num_largest(WrenVM*, Value* args) { RETURN_NUM(DBL_MAX); }
// DBL_MIN is the smallest positive normalized double, not the most negative number.
bool num_smallest(WrenVM*, Value* args) { RETURN_NUM(DBL_MIN); }
// This is 2^53 - 1. Above 2^53 a double can no longer hold every whole number, so neighbouring
// integers start to merge.
bool num_maxSafeInteger(WrenVM*, Value* args) { RETURN_NUM(9007199254740991.0); }
bool num_minSafeInteger(WrenVM*, Value* args) { RETURN_NUM(-9007199254740991.0); }

}  // namespace

void bindNumPrimitives(WrenVM* vm) {
  ObjClass* num = vm->numClass;
  ObjClass* meta = num->obj.classObj;
  struct Entry {
    const char* name;
    PrimitiveFn fn;
  };
  // These are called on the class itself, so they are bound to the metaclass.
  const Entry statics[] = {{"fromString(_)", num_fromString}, {"infinity", num_infinity},
                           {"nan", num_nan}, {"pi", num_pi}, {"tau", num_tau},
                           {"largest", num_largest}, {"smallest", num_smallest},
                           {"maxSafeInteger", num_maxSafeInteger},
                           {"minSafeInteger", num_minSafeInteger}};
  for (const Entry& e : statics) bindPrimitive(vm, meta, e.name, e.fn);
  // The signature is part of the method's identity, so "-" (negate) and "-(_)" (subtract) are
  // separate entries, as are "atan" and "atan(_)".
  const Entry methods[] = {
      {"+(_)", num_plus}, {"-(_)", num_minus}, {"*(_)", num_times}, {"/(_)", num_divide},
      {"%(_)", num_mod}, {"<(_)", num_lt}, {">(_)", num_gt}, {"<=(_)", num_lte},
      {">=(_)", num_gte}, {"==(_)", num_eqeq}, {"!=(_)", num_bangeq}, {"&(_)", num_and},
      {"|(_)", num_or}, {"^(_)", num_xor}, {"<<(_)", num_shl}, {">>(_)", num_shr},
      {"~", num_bitwiseNot}, {"-", num_negate}, {"..(_)", num_dotDot},
      {"...(_)", num_dotDotDot}, {"abs", num_abs}, {"acos", num_acos}, {"asin", num_asin},
      {"atan", num_atan}, {"cbrt", num_cbrt}, {"ceil", num_ceil}, {"cos", num_cos},
      {"floor", num_floor}, {"round", num_round}, {"sin", num_sin}, {"sqrt", num_sqrt},
      {"tan", num_tan}, {"log", num_log}, {"log2", num_log2}, {"exp", num_exp},
      {"fraction", num_fraction}, {"truncate", num_truncate}, {"sign", num_sign},
      {"isInfinity", num_isInfinity}, {"isInteger", num_isInteger}, {"isNan", num_isNan},
      {"toString", num_toString}, {"atan(_)", num_atan2}, {"pow(_)", num_pow},
      {"min(_)", num_min}, {"max(_)", num_max}, {"clamp(_,_)", num_clamp}};
  for (const Entry& e : methods) bindPrimitive(vm, num, e.name, e.fn);
}

}  // namespace wren
