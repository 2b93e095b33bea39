// Formatted output for the firmware: one printf-style formatter core that hands
// every produced character to a caller-supplied output function, and the
// buffer forms omek_snprintf/omek_vsnprintf built on it. The firmware's
// printf family (thread standard output) is layered on omek_print_format.
// Any thread or interrupt may call it: it allocates nothing, takes no locks,
// keeps no state between calls and uses a bounded amount of stack (no
// recursion). It owns nothing; the output function and its context belong to
// the caller.
//
// Conversions: d i u x X o b c s p % f F e E g G; flags - + space # 0; field
// width and precision, each also as '*' (a negative '*' width left-justifies,
// a negative '*' precision counts as absent); length modifiers hh h l ll j z t.
// Where this differs from the C library:
//   %b      base 2; with '#' a non-zero value gets the prefix "0b".
//   %p      exactly 8 upper-case hexadecimal digits, leading zeros, no prefix:
//           the low 32 bits of the pointer. On the ILP32 builds (the chip and
//           the simulator) that is the whole pointer; on a 64-bit build the
//           upper half is dropped so every build prints the same layout, and
//           two pointers 4 GiB apart print alike. Width and '-' pad with
//           spaces; precision and the other flags are ignored.
//   floats  non-finite values print "nan" (never signed), "inf", "-inf",
//           "+inf" with '+' (" inf" with ' '), in lower case for every
//           floating conversion, padded with spaces only. %f/%F and %g/%G
//           switch to the exponential form for magnitudes above 1e9. At most
//           9 fractional digits are computed (of the fixed form, or after the
//           point of the exponential form); further requested digits are
//           zeros. Rounding is to nearest, ties to even, decided on the exact
//           binary value for every fixed-form output and for exponential
//           forms of magnitudes from about 1e-13 to 2^64 (about 1.8e19);
//           outside that range the value is scaled in approximate steps and
//           the last printed digit may be off by one near a tie. No result
//           depends on the host evaluating doubles with excess precision.
//   %n      not supported: the pointer argument is consumed (so the later
//           arguments stay in step) and nothing is printed or stored.
//   %s      a null pointer prints "(null)", cut by the precision like any
//           text; with a precision no byte past it is read.
//   other   an unknown conversion, or a directive cut short by the end of the
//           format, is copied to the output as written; it consumes no
//           argument beyond any '*' already read. Length modifiers are
//           ignored for c, s, p and the floating conversions.
//   %%      prints one '%' whatever flags or width come with it.
// The '0' flag pads only numeric conversions; c, s, p and non-finite values
// are padded with spaces. A width or precision written in the format
// saturates at INT_MAX.

#ifndef VELKOR_LIB_PRINT_PRINT_H
#define VELKOR_LIB_PRINT_PRINT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives one produced character. The formatter passes every character it
// produces, including a NUL produced by %c, and never a terminator of its own.
typedef void (*OmekPrintOutput)(char c, void* context);

// Formats `format` with `args`, handing each produced character in order to
// `output(c, context)`. `output` may be NULL to only measure the length.
// `args` is copied before use, so the caller's va_list is not advanced and may
// be passed again (for instance once to measure, once to format).
// Returns the number of characters produced, or -1 when that number exceeds
// INT_MAX (the characters have been produced all the same). A NULL `format`
// produces nothing and returns 0.
int omek_print_format(OmekPrintOutput output, void* context, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Formats into `buffer` of `size` bytes: at most size - 1 characters are
// stored, followed by a terminating NUL, and nothing is written at or past
// buffer[size]. With `size` 0 (or a NULL `buffer`) nothing is written at all.
// Returns the length the complete output would have had (not counting the
// terminator), so the output was cut exactly when the result is >= size;
// -1 when that length exceeds INT_MAX. `args` is not advanced (see above).
int omek_vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// omek_vsnprintf with the arguments given in place.
int omek_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif  // VELKOR_LIB_PRINT_PRINT_H
