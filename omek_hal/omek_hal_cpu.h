// The application core itself: trace and cycle-counter start-up, the cycle
// counter, and resets. Any context may read the counter; resets come from
// threads (the supervisor, the fatal stop's reboot path) and never return.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Before the scheduler: trace (DEMCR TRCENA and the monitor enable) and the
// DWT cycle counter on.
void omek_hal_cortex_init_early(void);

// The DWT cycle counter: core clock cycles, wraps at 32 bits.
uint32_t omek_hal_cpu_get_cycle_count(void);
// SystemCoreClock / 1,000,000.
uint32_t omek_hal_cpu_get_cycles_per_us(void);

// Requests a system reset of the core. On the simulated board the device
// powers off and the simulator ends with status 0.
[[noreturn]] void omek_hal_cortex_system_reset(void);
// Full power reset; on this board the same as a system reset.
[[noreturn]] void omek_hal_power_reset(void);
// Stops the core for good after a fatal stop, once the log has left: the
// chip waits for a debugger; the simulated board ends with `status`.
[[noreturn]] void omek_hal_cortex_halt(int status);

#ifdef __cplusplus
}
#endif
