#include "print.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace {

enum PrintFlag : unsigned {
  PrintFlagLeft = 1u << 0,       // '-'
  PrintFlagPlus = 1u << 1,       // '+'
  PrintFlagSpace = 1u << 2,      // ' '
  PrintFlagAlternate = 1u << 3,  // '#'
  PrintFlagZero = 1u << 4,       // '0'
};

enum PrintLength {
  PrintLengthNone,
  PrintLengthChar,      // hh
  PrintLengthShort,     // h
  PrintLengthLong,      // l
  PrintLengthLongLong,  // ll
  PrintLengthMax,       // j
  PrintLengthSize,      // z
  PrintLengthPtrdiff,   // t
};

// One parsed directive.
struct PrintSpec {
  unsigned flags;
  int width;      // 0 when absent
  int precision;  // -1 when absent
  PrintLength length;
  char conversion;
};

// Where produced characters go, and how many there were. The count is 64-bit
// so that even absurd widths cannot wrap it before the INT_MAX check.
struct PrintSink {
  OmekPrintOutput output;
  void* context;
  uint64_t count;
};

// One converted field, laid out as
//   [spaces] prefix [zeros] body [trailing zeros] tail [spaces]
// where the leading zeros come from the precision or the '0' flag.
struct PrintField {
  const char* prefix;
  size_t prefix_length;
  uint64_t zeros;
  const char* body;
  size_t body_length;
  uint64_t trailing_zeros;
  const char* tail;
  size_t tail_length;
};

// Text of a floating-point conversion. The body holds at most 10 integer
// digits, the point and 9 fractional digits; the tail the exponent.
struct FloatText {
  char body[24];
  size_t body_length;
  uint64_t trailing_zeros;
  char tail[8];
  size_t tail_length;
};

using SignedSize = std::make_signed_t<size_t>;
using UnsignedPtrdiff = std::make_unsigned_t<ptrdiff_t>;

}  // namespace

// Most fractional digits a floating conversion computes; requested digits past
// these are printed as zeros.
static constexpr int kMaxComputedDigits = 9;

// Above this magnitude %f and %g use the exponential form.
static constexpr double kFixedFormLimit = 1e9;

// Powers of ten that a double holds exactly (5^22 < 2^53).
static constexpr int kMaxExactPower = 22;
static constexpr double kPowersOfTen[kMaxExactPower + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

static constexpr int kMaxIntegerPower = 19;
static constexpr uint64_t kIntegerPowersOfTen[kMaxIntegerPower + 1] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull};

// 2^64 as a double: values below it convert to uint64_t exactly.
static constexpr double kTwoToThe64 = 18446744073709551616.0;

// ---------------------------------------------------------------------------
// Output

static void sink_put(PrintSink* sink, char c) {
  if (sink->output != nullptr) {
    sink->output(c, sink->context);
  }
  sink->count++;
}

static void sink_repeat(PrintSink* sink, char c, uint64_t times) {
  for (uint64_t i = 0; i < times; i++) {
    sink_put(sink, c);
  }
}

static void sink_write(PrintSink* sink, const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    sink_put(sink, text[i]);
  }
}

// Writes a field padded to the directive's width. Zero padding goes between
// the prefix (sign, "0x") and the digits, and only where the conversion
// allows it.
static void emit_field(PrintSink* sink, const PrintSpec* spec, const PrintField* field,
                       bool zero_pad_allowed) {
  uint64_t length = field->prefix_length + field->zeros + field->body_length +
                    field->trailing_zeros + field->tail_length;
  uint64_t width = static_cast<uint64_t>(spec->width);
  uint64_t padding = width > length ? width - length : 0;
  bool left = (spec->flags & PrintFlagLeft) != 0;
  bool zero_pad = !left && zero_pad_allowed && (spec->flags & PrintFlagZero) != 0;
  if (!left && !zero_pad) {
    sink_repeat(sink, ' ', padding);
  }
  sink_write(sink, field->prefix, field->prefix_length);
  sink_repeat(sink, '0', field->zeros + (zero_pad ? padding : 0));
  sink_write(sink, field->body, field->body_length);
  sink_repeat(sink, '0', field->trailing_zeros);
  sink_write(sink, field->tail, field->tail_length);
  if (left) {
    sink_repeat(sink, ' ', padding);
  }
}

static void emit_text(PrintSink* sink, const PrintSpec* spec, const char* text, size_t length) {
  PrintField field = {};
  field.body = text;
  field.body_length = length;
  emit_field(sink, spec, &field, false);
}

// ---------------------------------------------------------------------------
// Integers

static intmax_t read_signed(va_list* args, PrintLength length) {
  switch (length) {
    case PrintLengthChar:
      return static_cast<signed char>(va_arg(*args, int));
    case PrintLengthShort:
      return static_cast<short>(va_arg(*args, int));
    case PrintLengthLong:
      return va_arg(*args, long);
    case PrintLengthLongLong:
      return va_arg(*args, long long);
    case PrintLengthMax:
      return va_arg(*args, intmax_t);
    case PrintLengthSize:
      return va_arg(*args, SignedSize);
    case PrintLengthPtrdiff:
      return va_arg(*args, ptrdiff_t);
    case PrintLengthNone:
      break;
  }
  return va_arg(*args, int);
}

static uintmax_t read_unsigned(va_list* args, PrintLength length) {
  switch (length) {
    case PrintLengthChar:
      return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case PrintLengthShort:
      return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case PrintLengthLong:
      return va_arg(*args, unsigned long);
    case PrintLengthLongLong:
      return va_arg(*args, unsigned long long);
    case PrintLengthMax:
      return va_arg(*args, uintmax_t);
    case PrintLengthSize:
      return va_arg(*args, size_t);
    case PrintLengthPtrdiff:
      return static_cast<UnsignedPtrdiff>(va_arg(*args, ptrdiff_t));
    case PrintLengthNone:
      break;
  }
  return va_arg(*args, unsigned int);
}

// Writes the digits of `value` so that they end just before `end`; returns
// how many were written. Zero gives the single digit "0".
static size_t write_digits_backwards(uintmax_t value, unsigned base, bool upper, char* end) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t count = 0;
  do {
    *--end = digits[value % base];
    value /= base;
    count++;
  } while (value != 0);
  return count;
}

static unsigned integer_base(char conversion) {
  switch (conversion) {
    case 'o':
      return 8;
    case 'x':
    case 'X':
      return 16;
    case 'b':
      return 2;
    default:
      return 10;
  }
}

// Sign and radix prefix of an integer conversion; returns its length.
static size_t integer_prefix(const PrintSpec* spec, bool is_signed, bool negative,
                             uintmax_t magnitude, char* prefix) {
  size_t length = 0;
  if (negative) {
    prefix[length++] = '-';
  } else if (is_signed && (spec->flags & PrintFlagPlus) != 0) {
    prefix[length++] = '+';
  } else if (is_signed && (spec->flags & PrintFlagSpace) != 0) {
    prefix[length++] = ' ';
  }
  bool radix_prefix = (spec->flags & PrintFlagAlternate) != 0 && magnitude != 0;
  char c = spec->conversion;
  if (radix_prefix && (c == 'x' || c == 'X' || c == 'b')) {
    prefix[length++] = '0';
    prefix[length++] = c;
  }
  return length;
}

static void format_integer(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  char c = spec->conversion;
  bool is_signed = c == 'd' || c == 'i';
  bool negative = false;
  uintmax_t magnitude = 0;
  if (is_signed) {
    intmax_t value = read_signed(args, spec->length);
    negative = value < 0;
    // Negating in unsigned arithmetic keeps INTMAX_MIN defined.
    magnitude = negative ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
  } else {
    magnitude = read_unsigned(args, spec->length);
  }
  char digits[sizeof(uintmax_t) * CHAR_BIT];  // base 2 is the longest
  char* end = digits + sizeof digits;
  // With precision 0 the value zero has no digits at all.
  size_t count = spec->precision == 0 && magnitude == 0
                     ? 0
                     : write_digits_backwards(magnitude, integer_base(c), c == 'X', end);
  char prefix[3];
  PrintField field = {};
  field.prefix = prefix;
  field.prefix_length = integer_prefix(spec, is_signed, negative, magnitude, prefix);
  uint64_t precision = spec->precision < 0 ? 0 : static_cast<uint64_t>(spec->precision);
  field.zeros = precision > count ? precision - count : 0;
  // '#' with o makes the first digit a zero.
  bool octal_needs_zero = count == 0 || magnitude != 0;
  if (c == 'o' && (spec->flags & PrintFlagAlternate) != 0 && field.zeros == 0 &&
      octal_needs_zero) {
    field.zeros = 1;
  }
  field.body = end - count;
  field.body_length = count;
  emit_field(sink, spec, &field, spec->precision < 0);
}

// ---------------------------------------------------------------------------
// Characters, strings, pointers

static void format_char(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  char c = static_cast<char>(va_arg(*args, int));
  emit_text(sink, spec, &c, 1);
}

static void format_string(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  const char* text = va_arg(*args, const char*);
  if (text == nullptr) {
    text = "(null)";
  }
  // The precision bounds the read as well as the output: the text need not be
  // terminated within it.
  size_t limit = spec->precision < 0 ? SIZE_MAX : static_cast<size_t>(spec->precision);
  size_t length = 0;
  while (length < limit && text[length] != '\0') {
    length++;
  }
  emit_text(sink, spec, text, length);
}

static void format_pointer(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  uintptr_t address = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
  // The chip's addresses are 32 bits; a 64-bit build prints the low half.
  uint32_t value = static_cast<uint32_t>(address);
  char digits[8];
  for (int i = 0; i < 8; i++) {
    digits[7 - i] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xFu];
  }
  emit_text(sink, spec, digits, sizeof digits);
}

// %n never stores: it takes its pointer so later arguments stay in step.
static void skip_count_pointer(va_list* args) {
  (void)va_arg(*args, void*);
}

// ---------------------------------------------------------------------------
// Floating point: decimal digits
//
// All rounding is to nearest with ties to even. The products and quotients
// that decide a rounding are taken exactly (fma gives the exact error of a
// product; integer division gives the exact remainder), so the result does
// not depend on the host evaluating doubles with excess precision.

// Whether a value whose integer part ends `result` and whose fraction is
// `rest` (+ a tiny `error` of known sign) rounds up.
static bool rounds_up(double rest, double error, uint64_t result) {
  if (rest > 0.5) {
    return true;
  }
  if (rest < 0.5) {
    return false;
  }
  if (error != 0) {
    return error > 0;
  }
  return (result & 1u) != 0;
}

// value * 10^power rounded, 0 <= power <= 22, result below 10^19.
static uint64_t multiply_and_round(double value, int power) {
  double integral = 0;
  double fraction = std::modf(value, &integral);
  uint64_t whole = 0;
  if (integral != 0 && power <= kMaxIntegerPower) {
    whole = static_cast<uint64_t>(integral) * kIntegerPowersOfTen[power];
  }
  double scale = kPowersOfTen[power];
  double product = std::fma(fraction, scale, 0.0);
  double error = std::fma(fraction, scale, -product);
  double units = std::floor(product);
  uint64_t result = whole + static_cast<uint64_t>(units);
  return rounds_up(product - units, error, result) ? result + 1 : result;
}

// value / 10^power rounded, 1 <= power <= 19, value below 2^64: exact in
// integers. The dropped fraction of `value` only matters at a tie.
static uint64_t divide_and_round(double value, int power) {
  double integral = 0;
  double fraction = std::modf(value, &integral);
  uint64_t whole = static_cast<uint64_t>(integral);
  uint64_t divisor = kIntegerPowersOfTen[power];
  uint64_t quotient = whole / divisor;
  uint64_t twice_remainder = 2 * (whole % divisor);
  // The divisor is even, so twice the remainder is never divisor - 1 and the
  // fraction can only tip an exact half.
  if (twice_remainder > divisor) {
    return quotient + 1;
  }
  if (twice_remainder == divisor && (fraction > 0 || (quotient & 1u) != 0)) {
    return quotient + 1;
  }
  return quotient;
}

// value / 10^power for values beyond 2^64, where the quotient is only close.
static uint64_t divide_approximately(double value, int power) {
  double quotient = value / kPowersOfTen[power];
  double units = std::floor(quotient);
  uint64_t result = static_cast<uint64_t>(units);
  return rounds_up(quotient - units, 0, result) ? result + 1 : result;
}

// value * 10^power rounded to an integer; value >= 0 and finite, and the
// caller keeps the result below 10^19. Powers beyond 1e22 are first applied
// in approximate steps, so the final step is the only exact one.
static uint64_t scale_and_round(double value, int power) {
  while (power > kMaxExactPower) {
    value *= kPowersOfTen[kMaxExactPower];
    power -= kMaxExactPower;
  }
  while (power < -kMaxExactPower) {
    value /= kPowersOfTen[kMaxExactPower];
    power += kMaxExactPower;
  }
  if (power >= 0) {
    return multiply_and_round(value, power);
  }
  if (value < kTwoToThe64 && -power <= kMaxIntegerPower) {
    return divide_and_round(value, -power);
  }
  return divide_approximately(value, -power);
}

// The value rounded to `digits` + 1 significant digits (digits <= 9):
// returns them as an integer and sets `exponent` so that the value is about
// result * 10^(exponent - digits). Zero gives 0 and exponent 0.
static uint64_t significant_digits(double value, int digits, int* exponent) {
  *exponent = 0;
  if (value == 0) {
    return 0;
  }
  // log10 can be off by one near powers of ten; the checks below correct it.
  int estimate = static_cast<int>(std::floor(std::log10(value)));
  uint64_t result = scale_and_round(value, digits - estimate);
  if (result < kIntegerPowersOfTen[digits]) {
    estimate--;
    result = scale_and_round(value, digits - estimate);
  }
  // Rounding up can add a digit (9.99 -> 10.0): take one more power of ten.
  for (int step = 0; step < 3 && result >= kIntegerPowersOfTen[digits + 1]; step++) {
    estimate++;
    result = scale_and_round(value, digits - estimate);
  }
  *exponent = estimate;
  return result;
}

// ---------------------------------------------------------------------------
// Floating point: text

// Writes `value` in decimal with exactly `width` digits (leading zeros).
static size_t write_fixed_width(uint64_t value, int width, char* out) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return static_cast<size_t>(width);
}

static size_t write_decimal(uint64_t value, char* out) {
  char digits[20];
  char* end = digits + sizeof digits;
  size_t count = write_digits_backwards(value, 10, false, end);
  for (size_t i = 0; i < count; i++) {
    out[i] = end[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(count)];
  }
  return count;
}

static int computed_digits(int64_t precision) {
  return precision < kMaxComputedDigits ? static_cast<int>(precision) : kMaxComputedDigits;
}

// Fixed form of a magnitude no greater than 1e9: "ddd.fff".
static void fixed_text(double value, int64_t precision, bool alternate, FloatText* text) {
  int digits = computed_digits(precision);
  uint64_t scaled = scale_and_round(value, digits);
  uint64_t unit = kIntegerPowersOfTen[digits];
  size_t length = write_decimal(scaled / unit, text->body);
  if (precision > 0 || alternate) {
    text->body[length++] = '.';
  }
  length += write_fixed_width(scaled % unit, digits, text->body + length);
  text->body_length = length;
  text->trailing_zeros = static_cast<uint64_t>(precision - digits);
  text->tail_length = 0;
}

static size_t exponent_tail(int exponent, bool upper, char* out) {
  size_t length = 0;
  out[length++] = upper ? 'E' : 'e';
  out[length++] = exponent < 0 ? '-' : '+';
  unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  if (magnitude < 10) {
    out[length++] = '0';
  }
  return length + write_decimal(magnitude, out + length);
}

// Exponential form: "d.ddde+XX".
static void exponential_text(double value, int64_t precision, bool alternate, bool upper,
                             FloatText* text) {
  int digits = computed_digits(precision);
  int exponent = 0;
  uint64_t significand = significant_digits(value, digits, &exponent);
  char all[kMaxComputedDigits + 1];
  write_fixed_width(significand, digits + 1, all);
  size_t length = 0;
  text->body[length++] = all[0];
  if (precision > 0 || alternate) {
    text->body[length++] = '.';
  }
  for (int i = 1; i <= digits; i++) {
    text->body[length++] = all[i];
  }
  text->body_length = length;
  text->trailing_zeros = static_cast<uint64_t>(precision - digits);
  text->tail_length = exponent_tail(exponent, upper, text->tail);
}

// %g drops trailing zeros of the fraction, and the point when none is left.
static void strip_trailing_zeros(FloatText* text) {
  size_t point = 0;
  while (point < text->body_length && text->body[point] != '.') {
    point++;
  }
  if (point == text->body_length) {
    return;
  }
  text->trailing_zeros = 0;
  while (text->body_length > point + 1 && text->body[text->body_length - 1] == '0') {
    text->body_length--;
  }
  if (text->body_length == point + 1) {
    text->body_length = point;
  }
}

// %g: precision is the number of significant digits; the fixed form when
// the decimal exponent X satisfies -4 <= X < precision and the magnitude is
// within the fixed-form limit, else the exponential form.
static void general_text(double value, int64_t precision, bool alternate, bool upper,
                         FloatText* text) {
  int64_t significant = precision == 0 ? 1 : precision;
  int exponent = 0;
  significant_digits(value, computed_digits(significant - 1), &exponent);
  if (value <= kFixedFormLimit && exponent >= -4 && exponent < significant) {
    fixed_text(value, significant - 1 - exponent, alternate, text);
  } else {
    exponential_text(value, significant - 1, alternate, upper, text);
  }
  if (!alternate) {
    strip_trailing_zeros(text);
  }
}

static size_t float_sign(const PrintSpec* spec, bool negative, char* sign) {
  if (negative) {
    *sign = '-';
    return 1;
  }
  if ((spec->flags & PrintFlagPlus) != 0) {
    *sign = '+';
    return 1;
  }
  if ((spec->flags & PrintFlagSpace) != 0) {
    *sign = ' ';
    return 1;
  }
  return 0;
}

// "nan" (never signed) and "inf" with its sign, padded with spaces only.
static void format_non_finite(PrintSink* sink, const PrintSpec* spec, double value) {
  char sign = 0;
  PrintField field = {};
  field.prefix = &sign;
  if (std::isinf(value)) {
    field.prefix_length = float_sign(spec, std::signbit(value), &sign);
  }
  field.body = std::isnan(value) ? "nan" : "inf";
  field.body_length = 3;
  emit_field(sink, spec, &field, false);
}

static void float_text(const PrintSpec* spec, double magnitude, FloatText* text) {
  int64_t precision = spec->precision < 0 ? 6 : spec->precision;
  bool alternate = (spec->flags & PrintFlagAlternate) != 0;
  char c = spec->conversion;
  bool upper = c == 'F' || c == 'E' || c == 'G';
  if (c == 'g' || c == 'G') {
    general_text(magnitude, precision, alternate, upper, text);
  } else if (c == 'e' || c == 'E' || magnitude > kFixedFormLimit) {
    exponential_text(magnitude, precision, alternate, upper, text);
  } else {
    fixed_text(magnitude, precision, alternate, text);
  }
}

static void format_float(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  double value = va_arg(*args, double);
  if (!std::isfinite(value)) {
    format_non_finite(sink, spec, value);
    return;
  }
  FloatText text;
  float_text(spec, std::fabs(value), &text);
  char sign = 0;
  PrintField field = {};
  field.prefix = &sign;
  field.prefix_length = float_sign(spec, std::signbit(value), &sign);
  field.body = text.body;
  field.body_length = text.body_length;
  field.trailing_zeros = text.trailing_zeros;
  field.tail = text.tail;
  field.tail_length = text.tail_length;
  emit_field(sink, spec, &field, true);
}

// ---------------------------------------------------------------------------
// Directives

static const char* parse_flags(const char* p, unsigned* flags) {
  for (;; p++) {
    switch (*p) {
      case '-':
        *flags |= PrintFlagLeft;
        break;
      case '+':
        *flags |= PrintFlagPlus;
        break;
      case ' ':
        *flags |= PrintFlagSpace;
        break;
      case '#':
        *flags |= PrintFlagAlternate;
        break;
      case '0':
        *flags |= PrintFlagZero;
        break;
      default:
        return p;
    }
  }
}

// Decimal digits, saturating at INT_MAX; leaves `value` alone if none.
static const char* parse_number(const char* p, int* value) {
  if (*p < '0' || *p > '9') {
    return p;
  }
  int result = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int digit = *p - '0';
    result = result > (INT_MAX - digit) / 10 ? INT_MAX : result * 10 + digit;
  }
  *value = result;
  return p;
}

static const char* parse_width(const char* p, PrintSpec* spec, va_list* args) {
  if (*p != '*') {
    return parse_number(p, &spec->width);
  }
  int width = va_arg(*args, int);
  if (width < 0) {
    spec->flags |= PrintFlagLeft;
    width = width == INT_MIN ? INT_MAX : -width;
  }
  spec->width = width;
  return p + 1;
}

static const char* parse_precision(const char* p, PrintSpec* spec, va_list* args) {
  if (*p != '.') {
    return p;
  }
  p++;
  if (*p == '*') {
    int precision = va_arg(*args, int);
    spec->precision = precision < 0 ? -1 : precision;
    return p + 1;
  }
  spec->precision = 0;
  return parse_number(p, &spec->precision);
}

static const char* parse_length(const char* p, PrintLength* length) {
  switch (*p) {
    case 'h':
      *length = p[1] == 'h' ? PrintLengthChar : PrintLengthShort;
      return *length == PrintLengthChar ? p + 2 : p + 1;
    case 'l':
      *length = p[1] == 'l' ? PrintLengthLongLong : PrintLengthLong;
      return *length == PrintLengthLongLong ? p + 2 : p + 1;
    case 'j':
      *length = PrintLengthMax;
      return p + 1;
    case 'z':
      *length = PrintLengthSize;
      return p + 1;
    case 't':
      *length = PrintLengthPtrdiff;
      return p + 1;
    default:
      return p;
  }
}

// Runs one conversion; false if the conversion character is not one we know.
static bool convert(PrintSink* sink, const PrintSpec* spec, va_list* args) {
  switch (spec->conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      format_integer(sink, spec, args);
      return true;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      format_float(sink, spec, args);
      return true;
    case 'c':
      format_char(sink, spec, args);
      return true;
    case 's':
      format_string(sink, spec, args);
      return true;
    case 'p':
      format_pointer(sink, spec, args);
      return true;
    case '%':
      sink_put(sink, '%');
      return true;
    case 'n':
      skip_count_pointer(args);
      return true;
    default:
      return false;
  }
}

// Handles the directive that starts at `start` (a '%'); returns where the
// plain text after it begins. Unknown or unfinished directives are copied.
static const char* format_directive(PrintSink* sink, const char* start, va_list* args) {
  PrintSpec spec = {0, 0, -1, PrintLengthNone, 0};
  const char* p = parse_flags(start + 1, &spec.flags);
  p = parse_width(p, &spec, args);
  p = parse_precision(p, &spec, args);
  p = parse_length(p, &spec.length);
  spec.conversion = *p;
  if (*p == '\0') {
    sink_write(sink, start, static_cast<size_t>(p - start));
    return p;
  }
  if (!convert(sink, &spec, args)) {
    sink_write(sink, start, static_cast<size_t>(p + 1 - start));
  }
  return p + 1;
}

// ---------------------------------------------------------------------------
// Public entry points

int omek_print_format(OmekPrintOutput output, void* context, const char* format,
                      va_list caller_args) {
  if (format == nullptr) {
    return 0;
  }
  PrintSink sink = {output, context, 0};
  // A copy, so the caller's list is not advanced and its owner may run it
  // again; it also gives the helpers a va_list* that works on every ABI.
  va_list args;
  va_copy(args, caller_args);
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink_put(&sink, *p++);
      continue;
    }
    p = format_directive(&sink, p, &args);
  }
  va_end(args);
  return sink.count > static_cast<uint64_t>(INT_MAX) ? -1 : static_cast<int>(sink.count);
}

namespace {

// Destination of omek_vsnprintf: `used` never passes size - 1, which leaves
// room for the terminator.
struct BufferSink {
  char* buffer;
  size_t size;
  size_t used;
};

}  // namespace

static void buffer_output(char c, void* context) {
  BufferSink* sink = static_cast<BufferSink*>(context);
  if (sink->used + 1 < sink->size) {
    sink->buffer[sink->used++] = c;
  }
}

int omek_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr) {
    size = 0;
  }
  BufferSink sink = {buffer, size, 0};
  int length = omek_print_format(size == 0 ? nullptr : buffer_output, &sink, format, args);
  if (size != 0) {
    buffer[sink.used] = '\0';
  }
  return length;
}

int omek_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = omek_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}
