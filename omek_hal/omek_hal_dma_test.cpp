// µDMA channel set-up from a thread and from an interrupt at once.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "cpu.h"
#include "cpu_sim.h"
#include "omek_hal_dma.h"
#include "omek_hal_test_support.h"
#include "omek_kernel.h"
#include "rtos_sim.h"
#include "soc_core.h"
#include "udma.h"

using velkor::testing::CoreTest;
using velkor::testing::hal_bring_up;

namespace {

// Channels no peripheral drives: a started one stays enabled and idle.
constexpr uint32_t kThreadChannel = 5, kIsrChannel = 6;
constexpr uint32_t kBoth = (1u << kThreadChannel) | (1u << kIsrChannel);
constexpr IRQn_Type kRacerIrq = 3;

uint8_t source[8], destination[8];

void start(uint32_t channel) {
  OmekHalDmaTransfer t = {};
  t.src_address = soc_bus_address(source);
  t.dst_address = soc_bus_address(destination);
  t.count = sizeof source;
  t.type = OmekHalDmaTransferTypeSimple;
  t.src_width = OmekHalDmaDataWidth8;
  t.src_increment = OmekHalDmaAddressIncrement8;
  t.dst_width = OmekHalDmaDataWidth8;
  t.dst_increment = OmekHalDmaAddressIncrement8;
  omek_hal_dma_init_channel(channel, &t);
}

}  // namespace

using DmaTest = CoreTest;

// The USART0 receive channel is re-armed from the done interrupt while a
// thread may be starting the transmit channel. Both write the controller's
// shared peripheral-select and interrupt-enable registers; an interrupt
// taken between a read and its write back must not undo the thread's bit
// (a transmit channel left unselected never moves a byte). The interrupt
// comes at each step of the thread's set-up in turn.
TEST_F(DmaTest, AChannelStartedFromAnInterruptMidwayThroughAnotherLeavesBothSelected) {
  run_in_thread("Starter", [] {
    hal_bring_up();
    omek_hal_dma_init_early();
    NVIC_SetVector(kRacerIrq, [] { start(kIsrChannel); });
    NVIC_SetPriority(kRacerIrq, 10u << 2);
    NVIC_EnableIRQ(kRacerIrq);
    for (uint64_t offset_us = 0; offset_us < 16; ++offset_us) {
      SCOPED_TRACE(offset_us);
      UDMA0->CHNL_ENABLE_CLR = kBoth;
      UDMA0->PERIPH_SELECT = 0;
      UDMA0->DONE_INTR_ENABLE = 0;
      omek_delay_tick(1);
      sim::cpu::schedule_event(sim::rtos::now_us() + offset_us, [] { sim::cpu::raise_irq(kRacerIrq); });
      start(kThreadChannel);
      omek_delay_tick(1);  // the interrupt has come by now, in any case
      EXPECT_EQ(UDMA0->PERIPH_SELECT & kBoth, kBoth);
      EXPECT_EQ(UDMA0->DONE_INTR_ENABLE & kBoth, kBoth);
      EXPECT_EQ(UDMA0->CHNL_ENABLE_SET & kBoth, kBoth);
    }
  });
}
