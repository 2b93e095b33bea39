/*
 * Sends the managed chip interrupts and SysTick through handlers that add up the cycles spent in
 * them, and turns core faults into crashes with a readable cause. Init sets the system priorities,
 * enables the separate fault exceptions and installs the vectors and the fault hook. Registration
 * then fills a table entry under a critical section, and the common handler finds that entry from
 * the active exception number. Fault handlers read the latched status registers, log or choose a
 * text from them, and end in omek_crash.
 */
#include "omek_hal_interrupt.h"

#include "cpu.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "rtos.h"
#include "soc_core.h"

#define TAG "OmekHalInterrupt"

// The RTOS port's tick handler (no public header declares it).
void xPortSysTickHandler(void);

namespace {

// Chip interrupt line of each managed interrupt.
constexpr IRQn_Type kIrq[OmekHalInterruptIdMax] = {2, 3, 4, 5, 49};

// A null `isr` marks a free slot; registration and the handler both depend on that.
struct ManagedIsr {
  OmekHalInterruptISR isr;
  void* context;
};

// Static storage starts zeroed, so every slot is free at first. The counter is volatile because
// interrupts change it while other code reads it.
struct {
  ManagedIsr entries[OmekHalInterruptIdMax];
  volatile uint32_t counter_time_in_isr_total;
} interrupts;

void managed_irq_handler(void) {
  IRQn_Type irq = IRQn_Type(__get_IPSR() - CPU_EXCEPTION_IRQ0);
  for (uint32_t i = 0; i < OmekHalInterruptIdMax; ++i) {
    if (kIrq[i] != irq) continue;
    ManagedIsr& e = interrupts.entries[i];
    // An enabled line without a registered function is treated as a fatal error.
    if (e.isr == nullptr) omek_crash(nullptr);
    uint32_t start = DWT->CYCCNT;
    e.isr(e.context);
    // Unsigned subtraction stays right when the cycle counter wraps once: from 0xFFFFFFF0 to 0x10
    // gives 32 cycles.
    interrupts.counter_time_in_isr_total = interrupts.counter_time_in_isr_total + (DWT->CYCCNT - start);
    return;
  }
}

// SysTick (exception 15), accounted like a managed interrupt.
void systick_handler(void) {
  uint32_t start = DWT->CYCCNT;
  // Ticks before the scheduler starts are not forwarded to the RTOS, but their cycles are still
  // counted.
  omek_hal_os_tick();
  interrupts.counter_time_in_isr_total = interrupts.counter_time_in_isr_total + (DWT->CYCCNT - start);
}

// Moves the level into the upper, implemented bits of a priority byte. With a shift of 4, level 15
// would become 0xF0; a lower number is more urgent.
uint32_t encode(uint32_t preemption_priority) { return preemption_priority << OMEK_HAL_INTERRUPT_PRIORITY_SHIFT; }

// Entry of a fault exception: the simulated core hands over the kind of
// fault, the core model latches its status as the hardware would, and the
// handler of the exception it enters runs. Interrupts stay masked from here
// on, as they are below a fault's priority.
void on_core_fault(CpuFault fault, uintptr_t address) {
  __disable_irq();
  // Whatever is not one of the three separately enabled faults ends up in HardFault.
  switch (soc_core_take_fault(fault, address)) {
    case SOC_EXCEPTION_MEMMANAGE: MemManage_Handler(); break;
    case SOC_EXCEPTION_BUSFAULT: BusFault_Handler(); break;
    case SOC_EXCEPTION_USAGEFAULT: UsageFault_Handler(); break;
    default: HardFault_Handler(); break;
  }
}

struct ExceptionName {
  uint8_t number;
  const char* name;
};
constexpr ExceptionName kNames[] = {
    {2, "NMI"}, {3, "HardFault"}, {4, "MemMgmt"}, {5, "BusFault"}, {6, "UsageFault"}, {11, "SVC"},
    {12, "DebugMon"}, {14, "PendSV"}, {15, "SysTick"}, {18, "TIMER0"}, {19, "TIMER1"}, {20, "TIMER2"},
    {21, "TIMER3"}, {22, "CAP_SENSOR"}, {23, "COMP2"}, {24, "COMP1"}, {26, "UDMA1"}, {27, "ADC"},
    {28, "ULPSS_UART"}, {29, "I2C2"}, {30, "I2S1"}, {31, "IR_DECODER"}, {32, "SSI2"}, {33, "FIM"},
    {34, "ULP_EGPIO_PIN"}, {35, "ULP_EGPIO_GROUP"}, {36, "NPSS_TO_MCU_WDT_INTR"}, {37, "NPSS_TO_MCU_GPIO_INTR"},
    {38, "NPSS_TO_MCU_SYSRTC_INTR"}, {39, "NPSS_TO_MCU_BOD_INTR"}, {40, "NPSS_TO_MCU_BUTTON_INTR"},
    {41, "NPSS_TO_MCU_SDC_INTR"}, {42, "NPSS_TO_MCU_WIRELESS_INTR"}, {43, "NPSS_MCU_INTR"},
    {44, "MCU_CAL_ALARM"}, {45, "MCU_CAL_RTC"}, {47, "GPDMA"}, {49, "UDMA0"}, {50, "CT"}, {51, "HIF0"},
    {52, "HIF1"}, {53, "SIO"}, {54, "USART0"}, {55, "UART1"}, {57, "EGPIO_WAKEUP"}, {58, "I2C0"},
    {60, "SSISlave"}, {62, "GSPI0"}, {63, "SSI0"}, {64, "MCPWM"}, {65, "QEI"}, {66, "EGPIO_GROUP_0"},
    {67, "EGPIO_GROUP_1"}, {68, "EGPIO_PIN_0"}, {69, "EGPIO_PIN_1"}, {70, "EGPIO_PIN_2"}, {71, "EGPIO_PIN_3"},
    {72, "EGPIO_PIN_4"}, {73, "EGPIO_PIN_5"}, {74, "EGPIO_PIN_6"}, {75, "EGPIO_PIN_7"}, {76, "QSPI"},
    {77, "I2C1"}, {78, "MVP"}, {79, "MVP_WAKEUP"}, {80, "I2S0"}, {85, "PLL_CLOCK"}, {90, "TASS_P2P"},
};

}  // namespace

void omek_hal_interrupt_init(void) {
  // SVCall is the top byte of SHPR2; the mask keeps the other three.
  SCB->SHPR2 = (SCB->SHPR2 & 0x00FFFFFFu) | (encode(0) << 24);          // SVCall highest
  // PendSV is bits 16 to 23 of SHPR3. The mask keeps the SysTick priority in the byte above. The
  // lowest urgency lets context switches wait until other handlers are done.
  SCB->SHPR3 = (SCB->SHPR3 & 0xFF00FFFFu) | (encode(15) << 16);         // PendSV
  // Without these bits the core escalates such faults to HardFault, and the more precise handlers
  // below would not run.
  SCB->SHCSR = SCB->SHCSR | SCB_SHCSR_MEMFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_USGFAULTENA;
  for (IRQn_Type irq : kIrq) NVIC_SetVector(irq, managed_irq_handler);
  NVIC_SetVector(SysTick_IRQn, systick_handler);
  cpu_set_fault_hook(on_core_fault);
  OMEK_LOG_I(TAG, "Init OK");
}

// Registers a function for an interrupt, or removes it when `isr` is null. A used slot must be
// emptied before it takes another function. Larger priority values mean more urgent, the reverse
// of the hardware's numbering.
void omek_hal_interrupt_set_isr_ex(OmekHalInterruptId index, OmekHalInterruptPriority priority,
                                   OmekHalInterruptISR isr, void* context) {
  // The unsigned cast makes a negative id fail this same check.
  omek_check(uint32_t(index) < OmekHalInterruptIdMax);
  omek_check((priority >= OmekHalInterruptPriorityLowest && priority <= OmekHalInterruptPriorityHighest) ||
             priority == OmekHalInterruptPriorityKamiSama);
  IRQn_Type irq = kIrq[index];
  ManagedIsr& e = interrupts.entries[index];
  // Function and context are two separate writes; the critical section keeps the handler from
  // seeing a new function with an old context.
  __OmekCriticalInfo info = __omek_critical_enter();
  if (isr == nullptr) {
    // The line is disabled and its pending request dropped before the slot is emptied, since a
    // late interrupt would find a null function and crash.
    NVIC_DisableIRQ(irq);
    NVIC_ClearPendingIRQ(irq);
    e = ManagedIsr{nullptr, nullptr};
  } else {
    // Tested inside the critical section, so two callers cannot both find the slot free.
    omek_check(e.isr == nullptr);
    e = ManagedIsr{isr, context};
    NVIC_SetVector(irq, managed_irq_handler);
    // Subtracting from 10 flips the scale: priority 0 becomes level 10, and priority 2 becomes the
    // more urgent level 8.
    NVIC_SetPriority(irq, encode(uint32_t(10 - priority)));
  }
  __omek_critical_exit(info);
  // Enabled outside the critical section so that a pending request is taken
  // at once.
  if (isr != nullptr) NVIC_EnableIRQ(irq);
}

void omek_hal_interrupt_set_isr(OmekHalInterruptId index, OmekHalInterruptISR isr, void* context) {
  omek_hal_interrupt_set_isr_ex(index, OmekHalInterruptPriorityNormal, isr, context);
}

// The total is 32 bits and wraps, so use unsigned differences between two readings.
uint32_t omek_hal_interrupt_get_time_in_isr_total(void) { return interrupts.counter_time_in_isr_total; }

void omek_hal_os_tick(void) {
  // A suspended scheduler still gets its ticks; only the time before its start is excluded.
  if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
}

// Takes an exception number as IPSR reports it. Callers must handle the null returned for numbers
// not in the table.
const char* omek_hal_interrupt_get_name(uint32_t exception) {
  for (const ExceptionName& e : kNames)
    if (e.number == exception) return e.name;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Fault handlers

void NMI_Handler(void) { omek_crash("NMIHandler"); }

void HardFault_Handler(void) { omek_crash("HardFault"); }

// The checks run from most to least specific and rely on omek_crash not returning.
void MemManage_Handler(void) {
  uint32_t cfsr = SCB->CFSR;
  // MMFAR holds a meaningful address only while this bit is set.
  if (cfsr & SCB_CFSR_MMARVALID) {
    uint32_t address = SCB->MMFAR;
    // Any address in the first 1 MiB counts as a null pointer, so reading a member at offset 0x10
    // through a null struct pointer is recognised too.
    if (address < 0x100000u) omek_crash("NULL pointer dereference");
    omek_crash("MPU fault, possibly stack overflow");
  }
  if (cfsr & SCB_CFSR_MSTKERR) omek_crash("MemManage fault, possibly stack overflow");
  omek_crash("MemManage");
}

// Status bits can be set together, so each one that is set prints its own line before the crash.
void BusFault_Handler(void) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kLines[] = {
      {SCB_CFSR_LSPERR, " - lazy stacking for exception entry\r\n"},
      {SCB_CFSR_STKERR, " - stacking for exception entry\r\n"},
      {SCB_CFSR_UNSTKERR, " - unstacking for exception return\r\n"},
      {SCB_CFSR_IMPRECISERR, " - imprecise data access\r\n"},
      {SCB_CFSR_PRECISERR, " - precise data access\r\n"},
      {SCB_CFSR_IBUSERR, " - instruction\r\n"},
  };
  uint32_t cfsr = SCB->CFSR;
  omek_log_puts("\r\n\33[0;31mBus fault:\r\n");
  for (const auto& line : kLines)
    if (cfsr & line.bit) omek_log_puts(line.text);
  // An imprecise error leaves no valid address, and then this part is skipped.
  if (cfsr & SCB_CFSR_BFARVALID) {
    uint32_t address = SCB->BFAR;
    omek_log_puts(" -- at 0x");
    omek_log_puthex32(address);
    if (address == 0) omek_log_puts(" -- NULL pointer dereference");
  }
  // Resets the terminal colour set by the heading, so that later output is not red.
  omek_log_puts("\33[0m\r\n");
  omek_crash("BusFault");
}

void UsageFault_Handler(void) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kLines[] = {
      {SCB_CFSR_DIVBYZERO, " - division by zero\r\n"},
      {SCB_CFSR_UNALIGNED, " - unaligned access\r\n"},
      {SCB_CFSR_NOCP, " - no coprocessor\r\n"},
      {SCB_CFSR_INVPC, " - invalid PC\r\n"},
      {SCB_CFSR_INVSTATE, " - invalid state\r\n"},
      {SCB_CFSR_UNDEFINSTR, " - undefined instruction\r\n"},
  };
  uint32_t cfsr = SCB->CFSR;
  omek_log_puts("\r\n\33[0;31mUsage fault\r\n");
  for (const auto& line : kLines)
    if (cfsr & line.bit) omek_log_puts(line.text);
  // Printed whatever the status bits say, as a hint and not as a finding.
  omek_log_puts("possible stack overflow\r\n");
  omek_log_puts("\33[0m");
  omek_crash("UsageFault");
}
