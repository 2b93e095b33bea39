#include "hex.h"

#include "omek_check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
  omek_check(nibble);
  if (c >= '0' && c <= '9') {
    *nibble = uint8_t(c - '0');
    return true;
  }
  if (c >= 'A' && c <= 'F') {
    *nibble = uint8_t(c - 'A' + 10);
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    *nibble = uint8_t(c - 'a' + 10);
    return true;
  }
  return false;
}

bool hex_char_to_uint8(char hi, char low, uint8_t* value) {
  omek_check(value);
  uint8_t hi_nibble = 0;
  uint8_t low_nibble = 0;
  if (!hex_char_to_hex_nibble(hi, &hi_nibble) || !hex_char_to_hex_nibble(low, &low_nibble)) return false;
  *value = uint8_t(hi_nibble << 4 | low_nibble);
  return true;
}

bool hex_string_to_bytes(const char* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written) {
  omek_check(string);
  omek_check(bytes);
  if (bytes_written) *bytes_written = 0;

  size_t decoded = 0;
  // The second character of a pair is read only when the first is not the
  // terminator, so the walk never passes the NUL (and needs no strlen over a
  // string that may be far longer than `bytes_count` pairs).
  while (decoded < bytes_count && string[2 * decoded] != '\0' && string[2 * decoded + 1] != '\0') {
    if (!hex_char_to_uint8(string[2 * decoded], string[2 * decoded + 1], &bytes[decoded])) return false;
    ++decoded;
    if (bytes_written) *bytes_written = decoded;
  }
  return decoded > 0;
}
