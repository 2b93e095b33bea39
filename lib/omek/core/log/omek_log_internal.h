// Between the log and the fatal stop only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Whether the fatal stop may write to the handlers now: the log mutex is
// free, or held by the thread that is stopping.
bool omek_log_crash_may_write(void);
bool omek_log_has_handlers(void);
// Raw bytes to the handlers without taking the log mutex.
void omek_log_crash_tx(const char* data, size_t size);

// Writes `value` in `base` (10 or 16, lower case, no leading zeros) at the
// end of `digits`; returns where the text starts. Allocates nothing, so the
// fatal stop can use it.
inline const char* log_digits(uint32_t value, uint32_t base, char (&digits)[11], size_t* length) {
  size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  *length = n;
  return digits + sizeof digits - n;
}
