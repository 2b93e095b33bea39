// The SiWx917 clock blocks as firmware sees them: the M4 clock block (three
// pairs of clock-gate set/clear registers, the SoC and interface PLLs, the
// M4 and QSPI clock selects) and the ULP clock-enable register, with the
// core-clock variable of the system file (SystemCoreClock).
//
// Firmware code touches the registers; the simulator side (namespace
// sim::soc) lets other peripheral models ask whether their clock gate is on
// and how fast the core runs. Peripherals whose gate is off ignore writes and
// read 0, as on the chip.
#pragma once

#include <stdint.h>

#include "soc_reg.h"
#include "soc_system.h"  // SystemCoreClock

// Frequency of the 40 MHz crystal, the ULP reference the M4 starts on.
#define SOC_XTAL_HZ 40000000u

struct SocM4ClkRegs {
  SocReg CLK_ENABLE_SET_REG1;  // 0x00 write 1s: gate on; read: gates now on
  SocReg CLK_ENABLE_CLR_REG1;  // 0x04 write 1s: gate off; read: gates now on
  SocReg CLK_ENABLE_SET_REG2;  // 0x08
  SocReg CLK_ENABLE_CLR_REG2;  // 0x0C
  SocReg CLK_ENABLE_SET_REG3;  // 0x10
  SocReg CLK_ENABLE_CLR_REG3;  // 0x14
  SocReg SOC_PLL_CTRL;         // 0x18 PLL_CTRL_* fields
  SocReg INTF_PLL_CTRL;        // 0x1C PLL_CTRL_* fields
  SocReg PLL_STATUS;           // 0x20 PLL_STATUS_* (read only)
  SocReg M4_CLK_SEL;           // 0x24 CLK_SEL_* source of the M4 core
  SocReg QSPI_CLK_SEL;         // 0x28 CLK_SEL_* source of the QSPI controller
  SocReg CLK_SWITCH_STATUS;    // 0x2C CLK_SWITCH_* result of the last switches (read only)
};

struct SocUlpClkRegs {
  SocReg ULP_CLK_ENABLE;  // 0x00 one bit per ULP gate (read/write)
};

// PLL control: output = SOC_XTAL_HZ * M / N. The PLL locks about 50 us after
// it is enabled with M and N that put it between 20 and 200 MHz; with any
// other setting it never locks.
#define PLL_CTRL_M_Pos 0u
#define PLL_CTRL_M_Msk (0xFFu << PLL_CTRL_M_Pos)
#define PLL_CTRL_N_Pos 8u
#define PLL_CTRL_N_Msk (0xFu << PLL_CTRL_N_Pos)
#define PLL_CTRL_ENABLE (1u << 16)
#define PLL_STATUS_SOC_LOCK (1u << 0)
#define PLL_STATUS_INTF_LOCK (1u << 1)
// Clock selects: 0 the ULP reference (crystal), 1 the PLL. A switch to a PLL
// that is not locked is refused: the select keeps its old value and the
// switch-status bit reads 0.
#define CLK_SEL_ULP_REF 0u
#define CLK_SEL_PLL 1u
#define CLK_SWITCH_M4_OK (1u << 0)
#define CLK_SWITCH_QSPI_OK (1u << 1)

// Clock gates the board's models honour (bit names as in the chip's clock
// enable registers). Register 1.
#define M4CLK_REG1_USART1_PCLK (1u << 0)
#define M4CLK_REG1_USART1_SCLK (1u << 1)
#define M4CLK_REG1_USART2_PCLK (1u << 2)
#define M4CLK_REG1_USART2_SCLK (1u << 3)
#define M4CLK_REG1_HWRNG_PCLK (1u << 14)
#define M4CLK_REG1_ULPSS_CLK (1u << 23)
#define M4CLK_REG1_EGPIO_CLK (1u << 26)
// Register 2.
#define M4CLK_REG2_UDMA_HCLK (1u << 6)
#define M4CLK_REG2_QEI_PCLK (1u << 16)
#define M4CLK_REG2_MCPWM_PCLK (1u << 17)
// ULP clock-enable register.
#define ULPCLK_EGPIO_CLK_EN (1u << 2)
#define ULPCLK_SCLK_UART (1u << 13)
#define ULPCLK_PCLK_UART (1u << 14)

extern SocM4ClkRegs* const M4CLK;
extern SocUlpClkRegs* const ULPCLK;

#ifdef __cplusplus
extern "C" {
#endif
// Recomputes SystemCoreClock from the M4 clock select and the SoC PLL.
void SystemCoreClockUpdate(void);
#ifdef __cplusplus
}
#endif
