/*
 * Writes the log UART's bytes to a file descriptor, standard output at first, and ends the process
 * after syncing it. The descriptor is atomic, so it can be switched during writes.
 */
#include "board.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

static std::atomic<int> log_fd{1};

void board_log_uart_set_fd(int fd) { log_fd.store(fd); }

void board_log_uart_write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(log_fd.load(), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed sink loses the log, never the device
    // A short write is continued from where it stopped.
    p += n;
    size -= size_t(n);
  }
}

void board_halt(int status) {
  fsync(log_fd.load());
  _exit(status);
}
