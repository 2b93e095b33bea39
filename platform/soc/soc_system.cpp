#include "soc_system.h"

// The 180 MHz the clock set-up programs the PLL for. Weak, so the clock
// module may own the variable.
extern "C" {
__attribute__((weak)) uint32_t SystemCoreClock = 180000000u;
}
