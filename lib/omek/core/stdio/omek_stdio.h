// The firmware's standard input and output: printf and its relatives print
// into the calling thread's own standard output (its pipe when it runs a
// command, the log otherwise) and read its standard input. Threads of the
// core runtime only. These are the firmware's entry points; the host C
// library's printf is left to the simulator.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { OmekStreamStdin = 0, OmekStreamStdout = 1, OmekStreamStderr = 2 } OmekStream;

int omek_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int omek_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The text, then a line feed; the bytes written.
int omek_puts(const char* text);
int omek_putchar(int c);
// Flushes the standard output's line buffer; other streams: nothing. 0.
int omek_fflush(OmekStream stream);
// One byte of standard input (0-255), waiting for it; -1 when nothing was
// read or for another stream.
int omek_fgetc(OmekStream stream);
int omek_getchar(void);

#ifdef __cplusplus
}
#endif
