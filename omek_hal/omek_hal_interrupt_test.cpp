// Managed interrupts, exception names and the fault handlers.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "cpu.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_test_support.h"
#include "soc_core.h"

using velkor::testing::CoreTest;
using velkor::testing::hal_bring_up;
using velkor::testing::literal;

namespace {

// Indexed by OmekHalInterruptId: the four timers are IRQs 2 to 5 and the quadrature decoder is IRQ
// 49. Adding 16 gives the exception number, so the decoder runs as exception 65, the number the
// name table lists as QEI.
constexpr IRQn_Type kIrqOf[] = {2, 3, 4, 5, 49};

// What the last run of recording_isr saw, copied out so that the installing thread can check it
// after the interrupt has returned.
struct IsrRun {
  uint32_t exception;
  void* context;
  // Measured inside the ISR body, so it is a lower bound for what the module's accounting adds for
  // the same run.
  uint32_t cycles_inside;
};
IsrRun last_run;

// Notes the exception number, the context and its own duration. The delay makes the duration
// non-zero, so that the accounting check has something to compare against.
void recording_isr(void* context) {
  uint32_t start = DWT->CYCCNT;
  omek_delay_us(20);  // busy for a while, as a real ISR body would be
  last_run = IsrRun{__get_IPSR(), context, DWT->CYCCNT - start};
}

}  // namespace

using InterruptTest = CoreTest;

// Installs, checks and removes an ISR for each pairing of interrupt and priority. Lowest (-3)
// gives preemption priority 10 + 3 = 13, read back as 13 << 2 = 52; KamiSama (6) gives 4, read
// back as 16.
TEST_F(InterruptTest, PriorityIsTenMinusTheLevelWrittenShiftedByTwo) {
  const struct {
    OmekHalInterruptPriority priority;
    uint32_t preemption;
  } rows[] = {
      {OmekHalInterruptPriorityLowest, 13}, {OmekHalInterruptPriorityLower, 12},
      {OmekHalInterruptPriorityLow, 11},    {OmekHalInterruptPriorityNormal, 10},
      {OmekHalInterruptPriorityHigh, 9},    {OmekHalInterruptPriorityHigher, 8},
      {OmekHalInterruptPriorityHighest, 7}, {OmekHalInterruptPriorityKamiSama, 4},
  };
  run_in_thread("Installer", [&] {
    omek_hal_interrupt_init();
    for (uint32_t index = 0; index < OmekHalInterruptIdMax; ++index) {
      for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "index " << index << " priority " << row.priority);
        omek_hal_interrupt_set_isr_ex(OmekHalInterruptId(index), row.priority, recording_isr, nullptr);
        EXPECT_EQ(NVIC_GetPriority(kIrqOf[index]), row.preemption << 2);
        EXPECT_EQ(NVIC_GetPriority(kIrqOf[index]) >> OMEK_HAL_INTERRUPT_PRIORITY_SHIFT, row.preemption);
        EXPECT_TRUE(NVIC_GetEnableIRQ(kIrqOf[index]));
        // Removal must come before the next row: installing on an occupied slot is a fatal check.
        omek_hal_interrupt_set_isr(OmekHalInterruptId(index), nullptr, nullptr);
        EXPECT_FALSE(NVIC_GetEnableIRQ(kIrqOf[index]));
      }
      // The short form must give the same register value as an explicit Normal, 10 << 2 = 40. This
      // ISR stays installed, which is fine because the loop does not return to the index.
      omek_hal_interrupt_set_isr(OmekHalInterruptId(index), recording_isr, nullptr);
      EXPECT_EQ(NVIC_GetPriority(kIrqOf[index]), 10u << 2);
    }
  });
}

// Pends each managed interrupt by software and checks three things: the exception it ran as, the
// context it was handed, and that the time counter grew by at least the time spent in the body.
TEST_F(InterruptTest, ManagedIsrRunsInInterruptContextWithItsContextAndIsAccounted) {
  static int context_token;
  run_in_thread("Installer", [] {
    omek_hal_interrupt_init();
    for (uint32_t index = 0; index < OmekHalInterruptIdMax; ++index) {
      SCOPED_TRACE(index);
      omek_hal_interrupt_set_isr(OmekHalInterruptId(index), recording_isr, &context_token);
      // Cleared so that a record left by the previous index cannot satisfy the checks below.
      last_run = IsrRun{};
      uint32_t total_before = omek_hal_interrupt_get_time_in_isr_total();
      // The ISR has to run before the next statement, since its record is read there without
      // waiting.
      NVIC_SetPendingIRQ(kIrqOf[index]);
      EXPECT_EQ(last_run.exception, uint32_t(kIrqOf[index]) + 16u);
      EXPECT_EQ(last_run.context, &context_token);
      // The unsigned difference stays right even if the 32-bit counter wraps between the two
      // reads.
      EXPECT_GE(omek_hal_interrupt_get_time_in_isr_total() - total_before, last_run.cycles_inside);
      EXPECT_GT(last_run.cycles_inside, 0u);
    }
  });
}

// SysTick's handler is accounted as interrupt time (what `top` shows as
// the ISR share): each tick boundary a busy task crosses costs one handler
// run; masked, the tick waits and costs nothing until the mask is lifted.
TEST_F(InterruptTest, SysTickHandlerTimeCountsInTheIsrTotal) {
  // Three measurements taken in a row: a busy wait with interrupts open, one with them masked, and
  // the moment after unmasking. The checks run after the thread, on the differences.
  uint32_t busy_total = 0, masked_total = 0, unmasked_total = 0;
  uint32_t busy_ticks = 0, masked_ticks = 0, unmasked_ticks = 0;
  run_in_thread("Spinner", [&] {
    omek_hal_interrupt_init();
    uint32_t total = omek_hal_interrupt_get_time_in_isr_total();
    uint32_t tick = xTaskGetTickCount();
    omek_delay_us(3500);
    busy_total = omek_hal_interrupt_get_time_in_isr_total() - total;
    busy_ticks = xTaskGetTickCount() - tick;
    // Moves the baseline to the end of the first wait. The masked and unmasked figures are both
    // taken from this point, so neither includes the first three handler runs.
    total += busy_total;
    tick += busy_ticks;
    __disable_irq();
    omek_delay_us(3000);
    masked_total = omek_hal_interrupt_get_time_in_isr_total() - total;
    masked_ticks = xTaskGetTickCountFromISR() - tick;
    // The SysTick left pending is taken here, before the next read. That single run has to account
    // for all the ticks missed during the masked 3000 us.
    __enable_irq();
    unmasked_total = omek_hal_interrupt_get_time_in_isr_total() - total;
    unmasked_ticks = xTaskGetTickCount() - tick;
  });
  EXPECT_EQ(busy_ticks, 3u);
  EXPECT_GT(busy_total, 0u);
  EXPECT_EQ(masked_ticks, 0u);
  EXPECT_EQ(masked_total, 0u);
  EXPECT_EQ(unmasked_ticks, 3u);  // the waiting tick runs once and catches up
  EXPECT_GT(unmasked_total, 0u);
  EXPECT_LT(unmasked_total, busy_total);  // one handler run against three
}

TEST_F(InterruptTest, RemovedIsrDropsItsPendingRequestWhileOthersRun) {
  // Static because the ISRs are lambdas without captures, the only kind that converts to the plain
  // function pointer set_isr takes.
  static int removed_runs, other_runs;
  run_in_thread("Installer", [] {
    omek_hal_interrupt_init();
    omek_hal_interrupt_set_isr(OmekHalInterruptIdTimer1, [](void*) { ++removed_runs; }, nullptr);
    omek_hal_interrupt_set_isr(OmekHalInterruptIdTimer2, [](void*) { ++other_runs; }, nullptr);
    // Normal priority is preemption priority 10, below the kernel's mask level of 5, so both
    // requests stay pending inside the critical section instead of running at once.
    __OmekCriticalInfo info = __omek_critical_enter();
    NVIC_SetPendingIRQ(3);
    NVIC_SetPendingIRQ(4);
    // Removes timer 1's ISR while its request (IRQ 3) is still pending. If the request survived,
    // it would be waiting for an interrupt that has no ISR.
    omek_hal_interrupt_set_isr(OmekHalInterruptIdTimer1, nullptr, nullptr);
    EXPECT_FALSE(NVIC_GetPendingIRQ(3));
    // Leaving the section lets the timer 2 request (IRQ 4) through, which shows that the removal
    // touched only its own interrupt.
    __omek_critical_exit(info);
    omek_delay_ms(1);
    EXPECT_EQ(removed_runs, 0);
    EXPECT_EQ(other_runs, 1);
    // The slot is free again.
    omek_hal_interrupt_set_isr(OmekHalInterruptIdTimer1, [](void*) { ++removed_runs; }, nullptr);
    // Pended with no critical section around it, so the newly installed ISR runs before the count
    // is read.
    NVIC_SetPendingIRQ(3);
    EXPECT_EQ(removed_runs, 1);
  });
}

// Reads the system handler registers back after init, then looks for the log line once the thread
// is done.
TEST_F(InterruptTest, InitSetsSystemPrioritiesEnablesFaultsAndLogs) {
  run_in_thread("Init", [] {
    omek_hal_interrupt_init();
    EXPECT_EQ(SCB->SHPR2 >> 24, 0u);                 // SVCall highest
    // 15 is numerically above the 13 of the lowest managed priority, so a context switch waits
    // until the managed ISRs have finished.
    EXPECT_EQ((SCB->SHPR3 >> 16) & 0xFFu, 15u << 2);  // PendSV
    // Without these enable bits the three faults escalate to HardFault, as the
    // FaultBeforeFaultsAreEnabledEscalates case below shows.
    EXPECT_EQ(SCB->SHCSR & (SCB_SHCSR_MEMFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_USGFAULTENA),
              SCB_SHCSR_MEMFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_USGFAULTENA);
  });
  EXPECT_NE(log_.find("[I][OmekHalInterrupt] \x1b[0mInit OK\r\n"), std::string::npos) << log_;
}

// Samples named exceptions together with numbers that have no name, including 1000, far past the
// last named one. IRQ n sits at n + 16, so TIMER0 (IRQ 2) is 18.
TEST(InterruptNames, NamedExceptionsAndGaps) {
  const struct {
    uint32_t exception;
    const char* name;
  } rows[] = {
      {0, nullptr},         {1, nullptr},          {2, "NMI"},           {3, "HardFault"},
      {4, "MemMgmt"},       {7, nullptr},          {15, "SysTick"},      {16, nullptr},
      {17, nullptr},        {18, "TIMER0"},        {25, nullptr},        {37, "NPSS_TO_MCU_GPIO_INTR"},
      {46, nullptr},        {65, "QEI"},           {68, "EGPIO_PIN_0"},  {75, "EGPIO_PIN_7"},
      {84, nullptr},        {85, "PLL_CLOCK"},     {90, "TASS_P2P"},     {91, nullptr},
      {1000, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exception);
    if (row.name) EXPECT_STREQ(omek_hal_interrupt_get_name(row.exception), row.name);
    else EXPECT_EQ(omek_hal_interrupt_get_name(row.exception), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Fatal stops

struct Fatal {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* label;
  // A plain function pointer: the cases are lambdas without captures and run in a thread named
  // Worker, the name most reports carry.
  void (*body)();
  // A regular expression searched for in the dying process's error output. Fixed text goes through
  // literal, as a bare [CRASH] would be read as a character class; ".*" joins two parts of a
  // report.
  std::string expected;
};

// Combines the core fixture with one Fatal row per test.
class InterruptFatalTest : public CoreTest, public ::testing::WithParamInterface<Fatal> {};

// The body must end the process with exit code 1 and leave the expected report; a body that
// returns fails the test.
TEST_P(InterruptFatalTest, EndsInACrashReport) {
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // where threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Worker", GetParam().body), ::testing::ExitedWithCode(1), GetParam().expected);
}

namespace {

// Volatile, so the compiler cannot see the zero divisor and fold or drop the division.
volatile int zero = 0;
// Storing to a volatile keeps the faulting read and the division from being optimised away.
volatile int sink;

// A real division by zero reaching the core (not the sanitizer's check).
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b) { return a / b; }

// Latches a fault in the core's status and enters the handler the core selects, so that reports
// can be tested without provoking the real access. The handlers end in a crash, so the breaks are
// not reached.
void latch_and_enter(CpuFault fault, uintptr_t address) {
  switch (soc_core_take_fault(fault, address)) {
    case SOC_EXCEPTION_MEMMANAGE: MemManage_Handler(); break;
    case SOC_EXCEPTION_BUSFAULT: BusFault_Handler(); break;
    case SOC_EXCEPTION_USAGEFAULT: UsageFault_Handler(); break;
    default: HardFault_Handler(); break;
  }
}

}  // namespace

// Fatal stops in three groups: refused set_isr calls, interrupts and faults raised for real, and
// faults latched through latch_and_enter. Priorities 4 and 5 fall in the gap between Highest (3)
// and KamiSama (6).
const Fatal kFatalCases[] = {
    {"SecondIsrOnQei",
     [] {
       omek_hal_interrupt_init();
       omek_hal_interrupt_set_isr(OmekHalInterruptIdQEI, recording_isr, nullptr);
       // The same ISR with the same context is still refused: the slot has to be freed first.
       omek_hal_interrupt_set_isr(OmekHalInterruptIdQEI, recording_isr, nullptr);
     },
     literal("[CRASH][Worker] omek_check failed")},
    {"Priority4", [] { omek_hal_interrupt_set_isr_ex(OmekHalInterruptIdTimer0, OmekHalInterruptPriority(4),
                                                     recording_isr, nullptr); },
     literal("[CRASH][Worker] omek_check failed")},
    {"Priority5", [] { omek_hal_interrupt_set_isr_ex(OmekHalInterruptIdTimer0, OmekHalInterruptPriority(5),
                                                     recording_isr, nullptr); },
     literal("[CRASH][Worker] omek_check failed")},
    {"PriorityBelowLowest", [] { omek_hal_interrupt_set_isr_ex(OmekHalInterruptIdTimer0, OmekHalInterruptPriority(-4),
                                                               recording_isr, nullptr); },
     literal("[CRASH][Worker] omek_check failed")},
    {"IndexMax", [] { omek_hal_interrupt_set_isr(OmekHalInterruptIdMax, recording_isr, nullptr); },
     literal("[CRASH][Worker] omek_check failed")},
    {"ManagedIrqWithoutIsr",
     [] {
       // Enabling the IRQ directly in the NVIC bypasses set_isr, so the vector is installed but
       // its slot is empty. The report names ISR TIMER0 instead of Worker because the stop happens
       // in interrupt context.
       omek_hal_interrupt_init();
       NVIC_EnableIRQ(2);
       NVIC_SetPendingIRQ(2);
     },
     literal("[CRASH][ISR TIMER0] Fatal Error")},
    {"NullPointerReadAt0x10",
     [] {
       omek_hal_interrupt_init();
       // A small offset from null, as a field read through a null structure pointer would produce;
       // it is still reported as a NULL dereference.
       sink = *reinterpret_cast<volatile int*>(uintptr_t(0x10));
     },
     literal("[CRASH][Worker] NULL pointer dereference")},
    {"DivisionByZero",
     [] {
       omek_hal_interrupt_init();
       sink = divide(7, zero);
     },
     literal("\r\n\x1b[0;31mUsage fault\r\n - division by zero\r\npossible stack overflow\r\n\x1b[0m") + ".*" +
         literal("[CRASH][Worker] UsageFault")},
    {"GuardRegionAccess", [] { omek_hal_interrupt_init(); latch_and_enter(CpuFaultStackOverflow, 0x20010000u); },
     literal("[CRASH][Worker] MPU fault, possibly stack overflow")},
    {"BusFaultAtZero", [] { omek_hal_interrupt_init(); latch_and_enter(CpuFaultMemory, 0); },
     literal("\r\n\x1b[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0 -- NULL pointer dereference\x1b[0m\r\n") +
         ".*" + literal("[CRASH][Worker] BusFault")},
    {"BusFaultAtAddress", [] { omek_hal_interrupt_init(); latch_and_enter(CpuFaultMemory, 0x40001234u); },
     literal("Bus fault:\r\n - precise data access\r\n -- at 0x40001234\x1b[0m\r\n") + ".*" +
         literal("[CRASH][Worker] BusFault")},
    {"ImpreciseBusFault", [] { omek_hal_interrupt_init(); latch_and_enter(CpuFaultBus, 0); },
     literal("Bus fault:\r\n - imprecise data access\r\n\x1b[0m\r\n") + ".*" + literal("[CRASH][Worker] BusFault")},
    {"UndefinedInstruction", [] { omek_hal_interrupt_init(); latch_and_enter(CpuFaultIllegalInstruction, 0); },
     literal("Usage fault\r\n - undefined instruction\r\npossible stack overflow\r\n") + ".*" +
         literal("[CRASH][Worker] UsageFault")},
    {"FaultBeforeFaultsAreEnabledEscalates", [] { latch_and_enter(CpuFaultNullPointer, 0x10); },
     literal("[CRASH][Worker] HardFault")},
    {"Nmi", [] { NMI_Handler(); }, literal("[CRASH][Worker] NMIHandler")},
};

// Names each test after its label instead of its index, so reordering the rows does not rename the
// tests.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptFatalTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.label); });
