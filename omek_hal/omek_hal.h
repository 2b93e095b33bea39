// Start-up of the hardware abstraction. main calls omek_hal_init_early
// before the scheduler exists; the Init thread calls omek_hal_init. Until
// the serial driver is built, the early stage connects the log to the log
// UART directly.
#pragma once

void omek_hal_init_early(void);
void omek_hal_init(void);
