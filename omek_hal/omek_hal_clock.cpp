#include "omek_hal_clock.h"

#include "cpu.h"
#include "omek_check.h"
#include "omek_log.h"
#include "soc_clock.h"
#include "soc_core.h"

#define TAG "OmekHalClock"

// 180 MHz = 40 MHz x 9 / 2; 160 MHz = 40 MHz x 4 / 1.
#define SOC_PLL_M 9u
#define SOC_PLL_N 2u
#define INTF_PLL_M 4u
#define INTF_PLL_N 1u
// A PLL locks within tens of microseconds; give it a millisecond.
#define PLL_LOCK_TIMEOUT_US 1000u
// Lowest exception priority with 6 implemented bits, as written to SHPR.
#define PRIORITY_LOWEST (0x3Fu << 2)

static bool wait_for_lock(uint32_t lock_bit) {
  uint32_t start = DWT->CYCCNT;
  // The counter runs at the core clock, which is the crystal while a PLL
  // is being programmed.
  uint32_t limit = PLL_LOCK_TIMEOUT_US * (SystemCoreClock / 1000000u);
  while (!(M4CLK->PLL_STATUS & lock_bit))
    // Past the limit the bit is read once more: the time may have passed
    // while this loop was not running (an interrupt, or a host stall under
    // the simulator), and a PLL that locked meanwhile is not a failure.
    if (uint32_t(DWT->CYCCNT - start) > limit) return (M4CLK->PLL_STATUS & lock_bit) != 0;
  return true;
}

static uint32_t pll_ctrl(uint32_t m, uint32_t n) {
  return (m << PLL_CTRL_M_Pos) | (n << PLL_CTRL_N_Pos) | PLL_CTRL_ENABLE;
}

void omek_hal_clock_init_early(void) { SystemCoreClockUpdate(); }

void omek_hal_clock_init(void) {
  // Off the PLL before reprogramming it: the block refuses to retime the
  // clock the core runs on.
  M4CLK->M4_CLK_SEL = CLK_SEL_ULP_REF;
  omek_check(M4CLK->CLK_SWITCH_STATUS & CLK_SWITCH_M4_OK);
  M4CLK->SOC_PLL_CTRL = pll_ctrl(SOC_PLL_M, SOC_PLL_N);
  omek_check(wait_for_lock(PLL_STATUS_SOC_LOCK));
  M4CLK->M4_CLK_SEL = CLK_SEL_PLL;
  omek_check(M4CLK->CLK_SWITCH_STATUS & CLK_SWITCH_M4_OK);
  SystemCoreClockUpdate();
  omek_check(SystemCoreClock == 180000000u);

  // The kernel's tick at 1 kHz.
  SysTick->LOAD = SystemCoreClock / 1000u - 1u;
  SCB->SHPR3 = (SCB->SHPR3 & 0x00FFFFFFu) | (PRIORITY_LOWEST << 24);
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;

  // The QSPI flash controller on the interface PLL. On the chip this switch
  // runs from RAM: it retimes the flash the code executes from.
  M4CLK->QSPI_CLK_SEL = CLK_SEL_ULP_REF;
  omek_check(M4CLK->CLK_SWITCH_STATUS & CLK_SWITCH_QSPI_OK);
  M4CLK->INTF_PLL_CTRL = pll_ctrl(INTF_PLL_M, INTF_PLL_N);
  omek_check(wait_for_lock(PLL_STATUS_INTF_LOCK));
  M4CLK->QSPI_CLK_SEL = CLK_SEL_PLL;
  omek_check(M4CLK->CLK_SWITCH_STATUS & CLK_SWITCH_QSPI_OK);

  SCB->SHPR3 = (SCB->SHPR3 & 0xFF00FFFFu) | (PRIORITY_LOWEST << 16);
  OMEK_LOG_I(TAG, "Init OK");
}
