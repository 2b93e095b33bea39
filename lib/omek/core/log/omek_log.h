// The firmware log: levelled, tagged, time-stamped and coloured lines written
// to a list of output handlers (the log UART, the log command's pipe). Any
// thread may log; lines logged from an interrupt are dropped. Handlers run in
// the logging thread with the log mutex held and must not log themselves.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekLogLevelDefault = 0,
  OmekLogLevelNone = 1,
  OmekLogLevelError = 2,
  OmekLogLevelWarn = 3,
  OmekLogLevelInfo = 4,
  OmekLogLevelDebug = 5,
  OmekLogLevelTrace = 6,
} OmekLogLevel;

typedef void (*OmekLogHandlerCallback)(const char* data, size_t size, void* context);

// Two handlers are the same handler when both fields are equal.
typedef struct {
  OmekLogHandlerCallback callback;
  void* context;
} OmekLogHandler;

// Level Info, the recursive log mutex, no handlers. Before the scheduler.
void omek_log_init(void);

// Fatal check: level <= Trace. Default is stored as Info.
void omek_log_set_level(OmekLogLevel level);
OmekLogLevel omek_log_get_level(void);

// Level names "default" "none" "error" "warn" "info" "debug" "trace"; false
// for a level or text that has none.
bool omek_log_level_to_string(OmekLogLevel level, const char** text);
bool omek_log_level_from_string(const char* text, OmekLogLevel* level);

// Newest handler first. add: false when already registered; remove: false
// when absent. Fatal check: callback non-null.
bool omek_log_add_handler(OmekLogHandler handler);
bool omek_log_remove_handler(OmekLogHandler handler);

// Raw bytes to every handler. From an interrupt or with interrupts masked the
// bytes are dropped while a thread holds the log mutex.
void omek_log_tx(const char* data, size_t size);
void omek_log_puts(const char* text);
void omek_log_putu32(uint32_t value);
void omek_log_puthex32(uint32_t value);

// One line: "<tick> <colour>[<letter>][<tag>] \x1b[0m<message>\r\n".
void omek_log_print_format(OmekLogLevel level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define OMEK_LOG_E(tag, ...) omek_log_print_format(OmekLogLevelError, (tag), __VA_ARGS__)
#define OMEK_LOG_W(tag, ...) omek_log_print_format(OmekLogLevelWarn, (tag), __VA_ARGS__)
#define OMEK_LOG_I(tag, ...) omek_log_print_format(OmekLogLevelInfo, (tag), __VA_ARGS__)
#define OMEK_LOG_D(tag, ...) omek_log_print_format(OmekLogLevelDebug, (tag), __VA_ARGS__)
#define OMEK_LOG_T(tag, ...) omek_log_print_format(OmekLogLevelTrace, (tag), __VA_ARGS__)

// Target hook of the fatal stop: true asks for a reboot, false for a halt.
// `debug` tells whether a debugger is attached.
bool omek_crash_handler(bool debug);

#ifdef __cplusplus
}
#endif
