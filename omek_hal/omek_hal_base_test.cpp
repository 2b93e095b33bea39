// Clock gates, clocks, the core's small services: what the firmware programs
// reaches the clock block, and misuse is a fatal check.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "cpu_sim.h"
#include "kernel_sim_internal.h"
#include "omek_hal_bus.h"
#include "omek_hal_flash.h"
#include "omek_hal_memory.h"
#include "omek_kernel.h"
#include "omek_hal_test_support.h"
#include "soc_clock_sim.h"
#include "soc_core.h"

using velkor::testing::CoreTest;
using velkor::testing::literal;
using sim::soc::ClockRegister;

using HalBaseTest = CoreTest;

// Compares two views of each gate: the driver's own record and the bit in the simulated clock
// block. Checking both catches a mask that is paired with the wrong register.
TEST_F(HalBaseTest, SwitchedBusItemsTurnTheirGateOnAndOff) {
  const struct {
    OmekHalBus bus;
    ClockRegister reg;
    uint32_t mask;
  } rows[] = {
      {OmekHalBusUSART1_PCLK, ClockRegister::kM4Reg1, M4CLK_REG1_USART1_PCLK},
      {OmekHalBusUSART1_SCLK, ClockRegister::kM4Reg1, M4CLK_REG1_USART1_SCLK},
      {OmekHalBusUSART2_PCLK, ClockRegister::kM4Reg1, M4CLK_REG1_USART2_PCLK},
      {OmekHalBusUSART2_SCLK, ClockRegister::kM4Reg1, M4CLK_REG1_USART2_SCLK},
      {OmekHalBusHWRNG_PCLK, ClockRegister::kM4Reg1, M4CLK_REG1_HWRNG_PCLK},
      {OmekHalBusULPSS_CLK, ClockRegister::kM4Reg1, M4CLK_REG1_ULPSS_CLK},
      {OmekHalBusEGPIO_CLK, ClockRegister::kM4Reg1, M4CLK_REG1_EGPIO_CLK},
      {OmekHalBusUDMA_HCLK, ClockRegister::kM4Reg2, M4CLK_REG2_UDMA_HCLK},
      {OmekHalBusQEI_PCLK, ClockRegister::kM4Reg2, M4CLK_REG2_QEI_PCLK},
      {OmekHalBusMCPWM_PCLK, ClockRegister::kM4Reg2, M4CLK_REG2_MCPWM_PCLK},
      {OmekHalBusUlpEGPIO_CLK_EN, ClockRegister::kUlp, ULPCLK_EGPIO_CLK_EN},
      {OmekHalBusUlpSCLK_UART, ClockRegister::kUlp, ULPCLK_SCLK_UART},
      {OmekHalBusUlpPCLK_UART, ClockRegister::kUlp, ULPCLK_PCLK_UART},
  };
  // The body captures rows by reference, so this relies on run_in_thread returning only after the
  // body has ended.
  run_in_thread("Bus", [&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.bus);
      // A zero mask would make the driver return before it writes a register.
      EXPECT_NE(omek_hal_bus[row.bus], 0u);
      // Earlier rows are still on here, so two rows that shared a bit would fail at the second
      // one.
      EXPECT_FALSE(sim::soc::clock_gate_on(row.reg, row.mask));
      omek_hal_bus_enable(row.bus);
      EXPECT_TRUE(omek_hal_bus_is_enabled(row.bus));
      EXPECT_TRUE(sim::soc::clock_gate_on(row.reg, row.mask));
    }
    // Each gate is its own bit: turning one off leaves the others on.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.bus);
      omek_hal_bus_disable(row.bus);
      EXPECT_FALSE(omek_hal_bus_is_enabled(row.bus));
      EXPECT_FALSE(sim::soc::clock_gate_on(row.reg, row.mask));
      // Rows already turned off are skipped. Turning off the first row checks the 12 others, and
      // turning off the last checks none.
      for (const auto& other : rows) {
        if (omek_hal_bus_is_enabled(other.bus)) {
          EXPECT_TRUE(sim::soc::clock_gate_on(other.reg, other.mask));
        }
      }
    }
    // An item without a mask switches nothing but is still tracked.
    EXPECT_EQ(omek_hal_bus[OmekHalBusUlpPCM], 0u);
    // Item 106 is the highest valid one. Its state is bit 10 of the fourth word in the driver's
    // record (106 = 3 x 32 + 10).
    omek_hal_bus_enable(OmekHalBusUlpPCM);
    EXPECT_TRUE(omek_hal_bus_is_enabled(OmekHalBusUlpPCM));
    // The loop above cleared the ULP gates, so a whole register of zero shows that this enable set
    // no bit.
    EXPECT_EQ(ULPCLK->ULP_CLK_ENABLE, 0u);
  });
}

// One misuse case. The label becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores; the body is a plain function pointer, so its lambda can't
// capture.
struct BusMisuse {
  const char* label;
  void (*body)();
};

class BusMisuseTest : public CoreTest, public ::testing::WithParamInterface<BusMisuse> {};

TEST_P(BusMisuseTest, IsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread name given here has to match the one in the expected crash line.
  EXPECT_EXIT(run_in_thread("Bus", GetParam().body), ::testing::ExitedWithCode(1),
              literal("[CRASH][Bus] omek_check failed"));
}

// The first four cases fail the check that a call changes the item's state. The last fails the
// range check that guards the table lookup: 107 equals OmekHalBusMAX, one past the last item.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusMisuseTest,
    ::testing::Values(BusMisuse{"EnableTwice",
                                [] {
                                  omek_hal_bus_enable(OmekHalBusUSART1_PCLK);
                                  omek_hal_bus_enable(OmekHalBusUSART1_PCLK);
                                }},
                      BusMisuse{"EnableTwiceWithoutMask",
                                [] {
                                  // CT_CLK has a zero mask, so no register could reveal the second
                                  // enable; only the driver's own record does.
                                  omek_hal_bus_enable(OmekHalBusCT_CLK);
                                  omek_hal_bus_enable(OmekHalBusCT_CLK);
                                }},
                      BusMisuse{"DisableWhileOff", [] { omek_hal_bus_disable(OmekHalBusQEI_PCLK); }},
                      BusMisuse{"DisableTwice",
                                [] {
                                  omek_hal_bus_enable(OmekHalBusMCPWM_PCLK);
                                  omek_hal_bus_disable(OmekHalBusMCPWM_PCLK);
                                  omek_hal_bus_disable(OmekHalBusMCPWM_PCLK);
                                }},
                      BusMisuse{"ItemAboveTable", [] { omek_hal_bus_enable(OmekHalBus(107)); }}),
    [](const auto& info) { return std::string(info.param.label); });

// Follows the core from the crystal to the PLL, then checks what is derived from that rate: the
// tick reload, its priority and the cycles per microsecond.
TEST_F(HalBaseTest, ClockInitRunsTheCoreAt180MHzAndTicksAt1kHz) {
  run_in_thread("Clock", [] {
    omek_hal_clock_init_early();
    EXPECT_EQ(SystemCoreClock, 40000000u);  // the crystal after reset
    omek_hal_clock_init();
    EXPECT_EQ(SystemCoreClock, 180000000u);
    EXPECT_EQ(sim::soc::m4_core_hz(), 180000000u);
    // The flash controller has its own PLL: 40 MHz x 4 / 1.
    EXPECT_EQ(sim::soc::qspi_hz(), 160000000u);
    // SysTick counts from LOAD down to 0, which takes LOAD + 1 cycles: 180,000,000 / 1000 - 1.
    EXPECT_EQ(SysTick->LOAD, 179999u);
    EXPECT_EQ(SysTick->CTRL & (SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT),
              SysTick_CTRL_ENABLE | SysTick_CTRL_TICKINT);
    // SysTick's priority is the top byte of SHPR3. The lowest level, 0x3F, sits in the upper six
    // bits, which gives 0xFC.
    EXPECT_EQ(SCB->SHPR3 >> 24, 0xFCu);  // SysTick lowest
    EXPECT_EQ(omek_hal_cpu_get_cycles_per_us(), 180u);
    // Again: the core leaves the PLL before it is reprogrammed.
    omek_hal_clock_init();
    EXPECT_EQ(SystemCoreClock, 180000000u);
  });
  // This line is logged last in the clock start-up, so finding it shows that the flash clock
  // switch finished too.
  EXPECT_NE(log_.find("[I][OmekHalClock] \x1b[0mInit OK\r\n"), std::string::npos) << log_;
}

// Time that passes between two reads of the lock wait (an interrupt, a host
// stall) can take the cycle counter past the limit just as the PLL locks.
TEST_F(HalBaseTest, ClockInitSurvivesTimePassingWhileThePllLocks) {
  run_in_thread("Clock", [] {
    omek_hal_clock_init_early();
    // Early in the lock wait, 5 ms pass in one step: the PLL's lock and the
    // counter's limit fall due together. Each register read moves time by a
    // microsecond, so neighbouring offsets put the step in the status read
    // and in the counter read.
    for (uint64_t offset : {10u, 11u, 12u, 13u}) {
      // On the first pass the lock wait allows 1000 us, or 40,000 cycles at 40 MHz. The 5 ms step
      // adds 200,000, so only the extra status read past the limit can still report the lock.
      sim::cpu::schedule_event(sim::rtos::now_us() + offset,
                               [] { sim::rtos::detail::clock_charge_busy_wait(5000); });
      // Each call reprograms the PLL, so every offset meets a new lock wait. A wait that gave up
      // would end the process in omek_check, before the expectation below.
      omek_hal_clock_init();
      EXPECT_EQ(SystemCoreClock, 180000000u) << "step at +" << offset << " us";
    }
  });
  EXPECT_NE(log_.find("Init OK"), std::string::npos) << log_;
}

TEST_F(HalBaseTest, ClockBlockRefusesToSwitchToAPllThatIsNotLocked) {
  run_in_thread("Clock", [] {
    // 40 MHz x 100 / 1 is far beyond the PLL's range: it never locks.
    M4CLK->SOC_PLL_CTRL = (100u << PLL_CTRL_M_Pos) | (1u << PLL_CTRL_N_Pos) | PLL_CTRL_ENABLE;
    // Five times the lock timeout the driver allows, so a slow lock can't be mistaken for none.
    omek_delay_ms(5);
    EXPECT_EQ(M4CLK->PLL_STATUS & PLL_STATUS_SOC_LOCK, 0u);
    M4CLK->M4_CLK_SEL = CLK_SEL_PLL;
    EXPECT_EQ(M4CLK->CLK_SWITCH_STATUS & CLK_SWITCH_M4_OK, 0u);
    // The refused write doesn't stick: the selector still reads as the old source.
    EXPECT_EQ(M4CLK->M4_CLK_SEL, CLK_SEL_ULP_REF);
    // Recomputes the rate from the clock block, which shows that the core stayed on the crystal.
    SystemCoreClockUpdate();
    EXPECT_EQ(SystemCoreClock, 40000000u);
  });
}

TEST_F(HalBaseTest, CycleCounterCountsWhileTimePasses) {
  run_in_thread("Cpu", [] {
    omek_hal_cortex_init_early();
    // The trace enable bit must be set for the DWT unit, and so its cycle counter, to work.
    EXPECT_TRUE(CoreDebug->DEMCR & CoreDebug_DEMCR_TRCENA);
    EXPECT_TRUE(DWT_CONTROL->CTRL & DWT_CTRL_CYCCNTENA);
    uint32_t before = omek_hal_cpu_get_cycle_count();
    omek_delay_ms(2);
    // The bound is 360,000 cycles. The unsigned difference stays right if the counter wraps once
    // between the reads.
    EXPECT_GE(omek_hal_cpu_get_cycle_count() - before, 2u * 1000u * 180u);
  });
}

// Pins the heap's exact size and its 8-byte alignment. With no pool, an allocation gives null and
// both size queries give 0.
TEST_F(HalBaseTest, MemoryHasOneHeapRegionAndNoPool) {
  run_in_thread("Memory", [] {
    OmekHalMemoryRegion heap = omek_hal_memory_get_region(OmekHalMemoryRegionIdHeap);
    EXPECT_NE(heap.start, nullptr);
    EXPECT_EQ(heap.size, 205172u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.start) % 8, 0u);
    EXPECT_EQ(omek_hal_memory_alloc(16), nullptr);
    EXPECT_EQ(omek_hal_memory_get_free(), 0u);
    EXPECT_EQ(omek_hal_memory_max_pool_block(), 0u);
    EXPECT_EQ(omek_hal_flash_get_base(), 0x8000000u);
    EXPECT_GT(omek_hal_flash_get_free_end_address(), omek_hal_flash_get_base());
  });
}

TEST_F(HalBaseTest, SecondMemoryRegionIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Region 1 is the first id past the single heap region.
  EXPECT_EXIT(run_in_thread("Memory", [] { omek_hal_memory_get_region(1); }), ::testing::ExitedWithCode(1),
              literal("[CRASH][Memory] omek_check failed"));
}

TEST_F(HalBaseTest, SystemResetPowersTheBoardOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 0 tells a requested reset from a fatal check, which exits with 1.
  EXPECT_EXIT(run_in_thread("Reset", [] { omek_hal_cortex_system_reset(); }), ::testing::ExitedWithCode(0),
              "system reset requested");
}
