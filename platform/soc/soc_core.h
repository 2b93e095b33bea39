// The Cortex-M4 system registers the hardware abstraction programs: the
// system control block (exception priorities, fault enables, fault status
// and addresses, reset request), SysTick, the debug exception control
// (DEMCR) and the DWT control register. The cycle counter itself and the
// NVIC are the core's (cpu.h).
//
// Firmware code touches the registers. The simulator's fault path latches a
// fault into the status registers with soc_core_take_fault before the
// firmware's fault handler runs, as the exception entry does on the chip.
#pragma once

#include <stdint.h>

#include "cpu.h"
#include "soc_reg.h"

struct SocScbRegs {
  SocReg SHPR1;  // 0x00 priorities of MemManage [7:0], BusFault [15:8], UsageFault [23:16]
  SocReg SHPR2;  // 0x04 SVCall [31:24]
  SocReg SHPR3;  // 0x08 PendSV [23:16], SysTick [31:24]
  SocReg SHCSR;  // 0x0C SCB_SHCSR_* fault enables
  SocReg CFSR;   // 0x10 SCB_CFSR_* fault status, write 1 to clear
  SocReg HFSR;   // 0x14 hard fault status
  SocReg MMFAR;  // 0x18 MemManage fault address (valid with SCB_CFSR_MMARVALID)
  SocReg BFAR;   // 0x1C BusFault address (valid with SCB_CFSR_BFARVALID)
  SocReg AIRCR;  // 0x20 write SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ to reset
};

struct SocSysTickRegs {
  SocReg CTRL;   // 0x00 SysTick_CTRL_*
  SocReg LOAD;   // 0x04 reload value (24 bits)
  SocReg VAL;    // 0x08 current value; any write clears it
  SocReg CALIB;  // 0x0C
};

struct SocCoreDebugRegs {
  SocReg DHCSR;  // 0x00 no debugger: reads 0
  SocReg DCRSR;  // 0x04
  SocReg DCRDR;  // 0x08
  SocReg DEMCR;  // 0x0C CoreDebug_DEMCR_*
};

struct SocDwtControlRegs {
  SocReg CTRL;  // 0x00 DWT_CTRL_CYCCNTENA
};

#define SCB_SHCSR_MEMFAULTENA (1u << 16)
#define SCB_SHCSR_BUSFAULTENA (1u << 17)
#define SCB_SHCSR_USGFAULTENA (1u << 18)

// MemManage status (CFSR bits 0-7).
#define SCB_CFSR_IACCVIOL (1u << 0)
#define SCB_CFSR_DACCVIOL (1u << 1)
#define SCB_CFSR_MUNSTKERR (1u << 3)
#define SCB_CFSR_MSTKERR (1u << 4)
#define SCB_CFSR_MLSPERR (1u << 5)
#define SCB_CFSR_MMARVALID (1u << 7)
// BusFault status (CFSR bits 8-15).
#define SCB_CFSR_IBUSERR (1u << 8)
#define SCB_CFSR_PRECISERR (1u << 9)
#define SCB_CFSR_IMPRECISERR (1u << 10)
#define SCB_CFSR_UNSTKERR (1u << 11)
#define SCB_CFSR_STKERR (1u << 12)
#define SCB_CFSR_LSPERR (1u << 13)
#define SCB_CFSR_BFARVALID (1u << 15)
// UsageFault status (CFSR bits 16-31).
#define SCB_CFSR_UNDEFINSTR (1u << 16)
#define SCB_CFSR_INVSTATE (1u << 17)
#define SCB_CFSR_INVPC (1u << 18)
#define SCB_CFSR_NOCP (1u << 19)
#define SCB_CFSR_UNALIGNED (1u << 24)
#define SCB_CFSR_DIVBYZERO (1u << 25)

#define SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define SCB_AIRCR_SYSRESETREQ (1u << 2)

// CMSIS number of SysTick: NVIC_SetVector and NVIC_SetPriority take it
// (the kernel's tick handler and the lowest priority until changed).
#define SysTick_IRQn ((IRQn_Type)-1)

#define SysTick_CTRL_ENABLE (1u << 0)
#define SysTick_CTRL_TICKINT (1u << 1)
#define SysTick_CTRL_CLKSOURCE (1u << 2)

#define CoreDebug_DEMCR_TRCENA (1u << 24)
#define CoreDebug_DEMCR_MON_EN (1u << 16)
#define DWT_CTRL_CYCCNTENA (1u << 0)

// Exception numbers of the system handlers.
#define SOC_EXCEPTION_NMI 2u
#define SOC_EXCEPTION_HARDFAULT 3u
#define SOC_EXCEPTION_MEMMANAGE 4u
#define SOC_EXCEPTION_BUSFAULT 5u
#define SOC_EXCEPTION_USAGEFAULT 6u

extern SocScbRegs* const SCB;
extern SocSysTickRegs* const SysTick;
extern SocCoreDebugRegs* const CoreDebug;
extern SocDwtControlRegs* const DWT_CONTROL;

// Simulator side: latches `fault` at `address` into CFSR, MMFAR and BFAR as
// the core does on exception entry, and returns the exception it enters:
// MemManage for null and stack-guard accesses, BusFault for other bad
// accesses, UsageFault for divide by zero and undefined instructions, each
// escalated to HardFault when its exception is not enabled in SHCSR.
// Called from the fault path of the running context.
uint32_t soc_core_take_fault(CpuFault fault, uintptr_t address);
