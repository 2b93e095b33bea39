// Integer parsing with explicit error kinds, for text that comes from
// outside (command-line arguments, configuration words): optional white
// space, one optional sign, an optional base prefix and digits, checked for
// overflow against the type's range. Any thread or interrupt may call it; it
// allocates nothing and owns nothing. Only the bytes up to the number's end
// (never past the terminating NUL) are read.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  StrintParseNoError = 0,
  StrintParseSignError = 1,      // a second sign, or "-" for an unsigned type
  StrintParseAbsentError = 2,    // no digit where the number should be
  StrintParseOverflowError = 3,  // the value is outside the type's range
} StrintParseError;

// Parses the number at the start of the NUL-terminated `str`:
//   1. white space (bytes 9-13 and space) is skipped;
//   2. one "+" or "-" may follow ("-" negates); another sign right after it,
//      or a "-" for an unsigned type, is StrintParseSignError;
//   3. whatever `base` is, a prefix "0x"/"0X" is consumed and suggests base
//      16, otherwise "0b"/"0B" suggests base 2, otherwise a leading "0"
//      suggests base 8, otherwise base 10 is suggested; `base` 0 takes the
//      suggestion, any other `base` is used as given (so "0b1" at base 16 is
//      1, and "010" at base 10 is 10);
//   4. digits are "0"-"9" then "a"-"z"/"A"-"Z" for 10-35; the first byte that
//      is not a digit below the base ends the number;
//   5. no digit at all is StrintParseAbsentError, except after the lone "0"
//      prefix: "0", "0 1" or "08" (base 0) are the value 0, ending after the
//      "0". "0x" with nothing after it is StrintParseAbsentError;
//   6. a value outside the type's range is StrintParseOverflowError.
// On success stores the value in `*out` and the position after the number in
// `*end` (each only when non-null) and returns StrintParseNoError; on any
// error neither is touched.
// Fatal checks: `str` non-null; `base` is 0 or 2-36.
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);  // 0..4294967295
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);    // -2147483648..2147483647
StrintParseError strint_to_uint16(const char* str, char** end, uint16_t* out, uint8_t base);  // 0..65535

#ifdef __cplusplus
}
#endif
