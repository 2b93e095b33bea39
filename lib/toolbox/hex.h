// Hexadecimal text to bytes, for keys and identifiers typed on the command
// line or read from configuration. Any thread or interrupt may call it; it
// allocates nothing and writes only within the caller's buffers, never
// reading a string past its terminating NUL.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// "0"-"9" give 0-9, "A"-"F" and "a"-"f" give 10-15: stores the value in
// `*nibble` and returns true. Any other character returns false and leaves
// `*nibble` untouched. Fatal check: `nibble` non-null.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);

// When both characters are hexadecimal digits, stores hi × 16 + low in
// `*value` and returns true; otherwise returns false and leaves `*value`
// untouched. Fatal check: `value` non-null.
bool hex_char_to_uint8(char hi, char low, uint8_t* value);

// Decodes pairs of characters from the start of the NUL-terminated `string`
// into `bytes`: at most `bytes_count` bytes and at most strlen / 2 pairs (an
// odd last character is ignored, and so is text beyond `bytes_count` pairs).
// `*bytes_written` (when non-null) is set to 0 first and counts each byte
// stored. Stops at the first pair that is not two hexadecimal digits and
// returns false, keeping the bytes decoded before it. Returns true when at
// least one pair was decoded and none failed; false when nothing was decoded
// (empty string, a single character, or `bytes_count` 0).
// Fatal checks: `string` and `bytes` non-null.
bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written);

#ifdef __cplusplus
}
#endif
