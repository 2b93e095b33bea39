// The simulated board's fixed wiring as the hardware abstraction sees it:
// the log UART's output and the power/halt line. Any firmware context may
// call these; they are short unbuffered writes.
#pragma once

#include <stddef.h>

// Writes bytes to the log UART (standard output unless redirected).
void board_log_uart_write(const void* data, size_t size);

// Where the log UART goes: a file descriptor owned by the caller.
void board_log_uart_set_fd(int fd);

// The device stops for good: the process ends with `status` once the log
// UART has been flushed.
[[noreturn]] void board_halt(int status);
