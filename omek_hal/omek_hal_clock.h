// Clocks of the application core: the M4 core on the SoC PLL at 180 MHz, the
// QSPI flash controller on the interface PLL at 160 MHz, and the SysTick
// reload for the 1 kHz kernel tick. Called once each from the bring-up
// sequence (omek_hal_init_early / omek_hal_init), from the booting thread;
// afterwards SystemCoreClock holds the core clock for every other module.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Refreshes SystemCoreClock from the clock block (the ULP reference after
// reset). Before the scheduler.
void omek_hal_clock_init_early(void);

// Moves the core to the SoC PLL (180 MHz from the 40 MHz crystal), sets the
// SysTick reload to SystemCoreClock / 1000 - 1, moves QSPI to the interface
// PLL (160 MHz), gives PendSV and SysTick the lowest priority, and logs
// "Init OK". A PLL that does not lock or a refused clock switch is a fatal
// check.
void omek_hal_clock_init(void);

#ifdef __cplusplus
}
#endif
