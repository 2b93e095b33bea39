// Names of the Cortex-M exceptions and SiWx917 interrupt lines, for crash
// reports. Any context.
#pragma once

#include <stdint.h>

// The name of exception number `exception` (IRQ n is exception n + 16), or
// NULL for numbers without a name.
const char* omek_hal_interrupt_get_name(uint32_t exception);
