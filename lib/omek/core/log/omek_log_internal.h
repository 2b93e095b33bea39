// Between the log and the fatal stop only.
#pragma once

#include <stdbool.h>
#include <stddef.h>

// Whether the fatal stop may write to the handlers now: the log mutex is
// free, or held by the thread that is stopping.
bool omek_log_crash_may_write(void);
bool omek_log_has_handlers(void);
// Raw bytes to the handlers without taking the log mutex.
void omek_log_crash_tx(const char* data, size_t size);
