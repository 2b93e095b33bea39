// The Cortex-M4 core of the simulated board, as firmware code sees it: the
// interrupt mask registers, the active exception number, the interrupt
// controller (NVIC) and the DWT cycle counter, with the CMSIS names.
//
// Firmware code (tasks and interrupt handlers) calls these. Reading the cycle
// counter is a preemption point and, in virtual time, costs one microsecond,
// so polling loops end. Simulator threads that model peripherals use
// cpu_sim.h instead.
#pragma once

#include <stdint.h>

typedef int32_t IRQn_Type;

// Number of device interrupt lines of the simulated NVIC.
#define CPU_IRQ_COUNT 96

// Exception numbers (IPSR): thread mode 0, SysTick 15, IRQ n is n + 16.
#define CPU_EXCEPTION_SYSTICK 15u
#define CPU_EXCEPTION_IRQ0 16u

// Cycles per microsecond of the 180 MHz core clock.
#define CPU_CYCLES_PER_US 180u

uint32_t __get_IPSR(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t value);
uint32_t __get_BASEPRI(void);
void __set_BASEPRI(uint32_t value);
void __set_BASEPRI_MAX(uint32_t value);
void __disable_irq(void);
void __enable_irq(void);
static inline void __DSB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __ISB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __DMB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __NOP(void) {}

void NVIC_SetVector(IRQn_Type irq, void (*handler)(void));
void NVIC_EnableIRQ(IRQn_Type irq);
void NVIC_DisableIRQ(IRQn_Type irq);
uint32_t NVIC_GetEnableIRQ(IRQn_Type irq);
void NVIC_SetPriority(IRQn_Type irq, uint32_t priority);
uint32_t NVIC_GetPriority(IRQn_Type irq);
void NVIC_SetPendingIRQ(IRQn_Type irq);
void NVIC_ClearPendingIRQ(IRQn_Type irq);
uint32_t NVIC_GetPendingIRQ(IRQn_Type irq);

// The DWT cycle counter: 32 bits at CPU_CYCLES_PER_US per microsecond, wraps.
uint32_t cpu_cycle_counter(void);
// Register-shaped access, so firmware reads DWT->CYCCNT as on the chip.
struct CpuCycleCounterRegister {
  operator uint32_t() const { return cpu_cycle_counter(); }
};
struct CpuDwtRegisters {
  CpuCycleCounterRegister CYCCNT;
};
extern CpuDwtRegisters* const DWT;

// Debug halting control: no debugger is ever attached to the simulated core.
#define CoreDebug_DHCSR_C_DEBUGEN_Msk 1u
uint32_t cpu_debug_dhcsr(void);

// The registers a fatal check reports: r0-r11 are stood in for by twelve
// host registers, lr by the return address of the check site.
typedef struct {
  uint32_t r[12];
  uint32_t lr;
} CpuCapturedRegisters;
void cpu_capture_registers(CpuCapturedRegisters* out, const void* return_address);
#define CPU_CAPTURE_REGISTERS(out) cpu_capture_registers((out), __builtin_return_address(0))

// Synchronous faults (bad address, stack guard page, divide by zero, illegal
// instruction) in firmware code are handed to this hook, installed by the
// hardware abstraction; it must not return. Without a hook the simulator
// prints the fault and exits with status 134.
typedef enum {
  CpuFaultNullPointer = 0,   // access below 0x100000
  CpuFaultMemory,            // any other bad access
  CpuFaultStackOverflow,     // the task's stack guard page
  CpuFaultDivideByZero,
  CpuFaultIllegalInstruction,
  CpuFaultBus,
} CpuFault;
typedef void (*CpuFaultHook)(CpuFault fault, uintptr_t address);
void cpu_set_fault_hook(CpuFaultHook hook);
