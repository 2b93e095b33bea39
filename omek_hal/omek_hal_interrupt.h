// The application core's interrupts: managed interrupt service routines for
// the four timers and the quadrature decoder (with time-in-ISR accounting),
// the exception priorities and fault handlers, and the names of exceptions
// for crash reports.
//
// omek_hal_interrupt_init runs once in the bring-up sequence. Drivers install
// their ISR from a thread (set_isr/set_isr_ex); ISRs run in interrupt
// context. The fault handlers are entered by the core and end in a fatal
// stop. The module owns the ISR table and the time counter.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekHalInterruptIdTimer0 = 0,
  OmekHalInterruptIdTimer1 = 1,
  OmekHalInterruptIdTimer2 = 2,
  OmekHalInterruptIdTimer3 = 3,
  OmekHalInterruptIdQEI = 4,
  OmekHalInterruptIdMax = 5,
} OmekHalInterruptId;

// Higher runs first; the IRQ's preemption priority is 10 - priority.
// KamiSama (preemption priority 4) sits above the kernel's mask level
// (preemption priority 5): its ISR must not call the kernel.
typedef enum {
  OmekHalInterruptPriorityLowest = -3,
  OmekHalInterruptPriorityLower = -2,
  OmekHalInterruptPriorityLow = -1,
  OmekHalInterruptPriorityNormal = 0,
  OmekHalInterruptPriorityHigh = 1,
  OmekHalInterruptPriorityHigher = 2,
  OmekHalInterruptPriorityHighest = 3,
  OmekHalInterruptPriorityKamiSama = 6,
} OmekHalInterruptPriority;

typedef void (*OmekHalInterruptISR)(void* context);

// Priorities have 6 implemented bits: encoded priority p is written p << 2.
#define OMEK_HAL_INTERRUPT_PRIORITY_SHIFT 2u

// SVCall highest, PendSV 15, MemManage/BusFault/UsageFault enabled, the
// vectors of the managed interrupts, SysTick's and the core's fault entry
// installed;
// logs "Init OK". Once, from the bring-up sequence.
void omek_hal_interrupt_init(void);

// Installs `isr` with `context` on interrupt `index` at `priority` and
// enables it; with a null `isr`, disables the interrupt, drops its pending
// state and frees the slot. `context` stays in use until the ISR is
// removed. Fatal checks: index below OmekHalInterruptIdMax; priority in
// Lowest..Highest or KamiSama; an ISR already installed on the index.
void omek_hal_interrupt_set_isr_ex(OmekHalInterruptId index, OmekHalInterruptPriority priority,
                                   OmekHalInterruptISR isr, void* context);
// The same at Normal priority.
void omek_hal_interrupt_set_isr(OmekHalInterruptId index, OmekHalInterruptISR isr, void* context);

// CPU cycles spent in managed ISRs and the SysTick handler since start
// (wraps at 32 bits). Any context.
uint32_t omek_hal_interrupt_get_time_in_isr_total(void);

// The SysTick exception's work: the RTOS tick handler, unless the scheduler
// has not started. SysTick handler only.
void omek_hal_os_tick(void);

// The name of exception number `exception` (IRQ n is exception n + 16), or
// NULL for numbers without a name. Any context.
const char* omek_hal_interrupt_get_name(uint32_t exception);

// The core's fault exceptions. Each reads the fault status the core latched,
// reports it, and ends in omek_crash; none returns.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);

#ifdef __cplusplus
}
#endif
