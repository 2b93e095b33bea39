/*
 * Connects formatted and single-byte I/O to the calling thread's standard streams: omek_printf
 * goes through omek_vprintf, whose formatter emits into to_stdout, and omek_getchar is omek_fgetc
 * on standard input.
 */
#include "omek_stdio.h"

#include <string.h>

#include "omek_thread.h"
#include "print.h"

static void to_stdout(char c, void*) {
  // A NUL is dropped, so "%c" with 0 writes no byte.
  if (c != '\0') omek_thread_stdout_write(&c, 1);
}

int omek_vprintf(const char* format, va_list args) { return omek_print_format(to_stdout, nullptr, format, args); }

int omek_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = omek_vprintf(format, args);
  va_end(args);
  return n;
}

int omek_puts(const char* text) {
  size_t n = omek_thread_stdout_write(text, strlen(text));
  return int(n + omek_thread_stdout_write("\n", 1));
}

int omek_putchar(int c) {
  char byte = char(c);
  omek_thread_stdout_write(&byte, 1);
  // The byte as 0 to 255: passing -1 returns 255.
  return c & 0xFF;
}

int omek_fflush(OmekStream stream) {
  if (stream == OmekStreamStdout) omek_thread_stdout_flush();
  return 0;
}

int omek_fgetc(OmekStream stream) {
  if (stream != OmekStreamStdin) return -1;
  char c = 0;
  if (omek_thread_stdin_read(&c, 1, OmekWaitForever) != 1) return -1;
  return static_cast<unsigned char>(c);  // byte 0xFF is 255, never end of input
}

int omek_getchar(void) { return omek_fgetc(OmekStreamStdin); }
