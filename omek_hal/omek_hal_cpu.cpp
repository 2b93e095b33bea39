#include "omek_hal_cpu.h"

#include "board.h"
#include "cpu.h"
#include "omek_check.h"
#include "soc_clock.h"
#include "soc_core.h"

// The counter itself cannot be zeroed here: the simulated core's counter
// follows simulated time from power-on, so only differences are meaningful
// (as they are for every user of it).
void omek_hal_cortex_init_early(void) {
  CoreDebug->DEMCR = CoreDebug->DEMCR | CoreDebug_DEMCR_TRCENA | CoreDebug_DEMCR_MON_EN;
  DWT_CONTROL->CTRL = DWT_CONTROL->CTRL | DWT_CTRL_CYCCNTENA;
}

uint32_t omek_hal_cpu_get_cycle_count(void) { return DWT->CYCCNT; }

uint32_t omek_hal_cpu_get_cycles_per_us(void) { return SystemCoreClock / 1000000u; }

void omek_hal_cortex_system_reset(void) {
  __DSB();
  SCB->AIRCR = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
  __DSB();
  omek_crash("System reset did not happen");
}

void omek_hal_power_reset(void) { omek_hal_cortex_system_reset(); }

void omek_hal_cortex_halt(int status) { board_halt(status); }
