// Serial control: hands the UART ports out and keeps the log on its port.
// A "SerialControlDriver" thread serves every request, so callers (threads
// only) block until theirs is done. omek_hal_init starts it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "omek_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

// Once: starts the control thread and puts the log on the ULP UART at
// 230,400 baud.
void omek_hal_serial_control_init(void);
// The port's handle, or NULL when it is in use. Acquiring the log port
// takes the log off it.
OmekHalSerialHandle* omek_hal_serial_control_acquire(OmekHalSerialId serial_id);
// Gives the port back (the log returns to it if it is the log port).
void omek_hal_serial_control_release(OmekHalSerialHandle* handle);
bool omek_hal_serial_control_is_busy(OmekHalSerialId serial_id);
// Writes `size` bytes onto the log UART by polling its transmitter, waiting
// until the last has left: for the early log (before init) and the crash
// report (any context, interrupts masked, locks held). It takes no lock and
// allocates nothing; a log UART not set up yet is set up at the default
// rate first. With `size` 0 it waits for the log UART's transmitter to
// empty (what the log handler left in its FIFO), as before a halt.
void omek_hal_serial_control_log_write_polled(const char* data, size_t size);

// Moves the log to `serial_id` at `baud_rate` (9,600-4,000,000);
// OmekHalSerialIdMax turns it off. Does nothing before init.
void omek_hal_serial_control_set_logging_config(OmekHalSerialId serial_id, uint32_t baud_rate);

#ifdef __cplusplus
}
#endif
