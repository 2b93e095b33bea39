// The one parser behind every strint_to_ function. It works on the
// magnitude in 64 bits against the limit of the sign that was read, so the
// most negative value of a signed type (whose magnitude is one above the
// largest positive value) parses without overflow.
#include "strint.h"

#include <stddef.h>

#include "omek_check.h"

namespace {

struct Limits {
  uint64_t negative_magnitude;  // 0 for unsigned types: "-" is refused
  uint64_t positive;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_sign(char c) { return c == '+' || c == '-'; }

// The value of `c` as a digit in bases up to 36, or 36 for any other byte.
uint8_t digit_value(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A' + 10);
  return 36;
}

// Consumes a base prefix at `*p` and returns the base it suggests. Sets
// `*octal_zero` when the prefix was a lone "0".
uint8_t consume_prefix(const char** p, bool* octal_zero) {
  const char* s = *p;
  *octal_zero = false;
  if (s[0] != '0') return 10;
  if (s[1] == 'x' || s[1] == 'X') {
    *p = s + 2;
    return 16;
  }
  if (s[1] == 'b' || s[1] == 'B') {
    *p = s + 2;
    return 2;
  }
  *p = s + 1;
  *octal_zero = true;
  return 8;
}

StrintParseError parse(const char* str, char** end, uint8_t requested_base, Limits limits, uint64_t* magnitude,
                       bool* negative) {
  omek_check(str);
  omek_check(requested_base == 0 || (requested_base >= 2 && requested_base <= 36));

  const char* p = str;
  while (is_space(*p)) ++p;

  *negative = false;
  if (is_sign(*p)) {
    *negative = *p == '-';
    ++p;
    if (is_sign(*p)) return StrintParseSignError;
    if (*negative && limits.negative_magnitude == 0) return StrintParseSignError;
  }

  bool octal_zero = false;
  uint8_t base = consume_prefix(&p, &octal_zero);
  if (requested_base != 0) base = requested_base;

  const uint64_t limit = *negative ? limits.negative_magnitude : limits.positive;
  uint64_t value = 0;
  const char* digits = p;
  for (uint8_t d = digit_value(*p); d < base; d = digit_value(*++p)) {
    if (value > limit / base) return StrintParseOverflowError;
    value = value * base + d;
    if (value > limit) return StrintParseOverflowError;
  }
  // The "0" taken as the octal prefix is itself the number 0 when nothing
  // follows it; a consumed "0x" or "0b" is not.
  if (p == digits && !octal_zero) return StrintParseAbsentError;

  *magnitude = value;
  if (end) *end = const_cast<char*>(p);
  return StrintParseNoError;
}

}  // namespace

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
  uint64_t magnitude = 0;
  bool negative = false;
  StrintParseError error = parse(str, end, base, Limits{0, UINT32_MAX}, &magnitude, &negative);
  if (error != StrintParseNoError) return error;
  if (out) *out = uint32_t(magnitude);
  return StrintParseNoError;
}

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
  uint64_t magnitude = 0;
  bool negative = false;
  StrintParseError error =
      parse(str, end, base, Limits{uint64_t(INT32_MAX) + 1u, uint64_t(INT32_MAX)}, &magnitude, &negative);
  if (error != StrintParseNoError) return error;
  // Negating in 64 bits keeps -2147483648 representable until the narrowing.
  if (out) *out = int32_t(negative ? -int64_t(magnitude) : int64_t(magnitude));
  return StrintParseNoError;
}

StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base) {
  uint64_t magnitude = 0;
  bool negative = false;
  StrintParseError error = parse(str, end, base, Limits{0, UINT16_MAX}, &magnitude, &negative);
  if (error != StrintParseNoError) return error;
  if (out) *out = uint16_t(magnitude);
  return StrintParseNoError;
}
