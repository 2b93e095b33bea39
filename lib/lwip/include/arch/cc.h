// Compiler and platform glue for lwIP: standard integer types, the
// little-endian Cortex-M4, diagnostics into the firmware log and assertions
// into the firmware's fatal stop.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#define BYTE_ORDER LITTLE_ENDIAN
#define LWIP_NO_UNISTD_H 1
// errno values from the C library (err_to_errno in err.c).
#define LWIP_ERRNO_STDINCLUDE 1
// Statistics counters of 32 bits (the defaults are 16).
#define LWIP_PLATFORM_DIAG(x) lwip_port_diag x
// An lwIP assertion is our own programming error: the fatal stop with the
// message lwIP gives.
#define LWIP_PLATFORM_ASSERT(x) lwip_port_assert((x), __FILE__, __LINE__)

#ifdef __cplusplus
extern "C" {
#endif
void lwip_port_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void lwip_port_assert(const char* message, const char* file, int line);
#ifdef __cplusplus
}
#endif
