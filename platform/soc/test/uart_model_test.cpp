// USART0 and the µDMA engine at register level, in virtual time: the line
// is paced at the programmed rate, CTS stops the transmitter, a full
// receive FIFO holds the peer off (flow control) or loses bytes (none).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu.h"
#include "kernel_fixture.h"
#include "uart.h"
#include "uart_model.h"
#include "udma.h"

namespace {

using sim::rtos::testing::KernelTest;
using sim::soc::UartPort;

// The far end of USART0: records each byte with the simulated time it
// arrived and decides CTS.
class RecordingLine final : public sim::soc::UartLine {
 public:
  void on_transmit(const uint8_t* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      bytes.push_back(data[i]);
      times_us.push_back(sim::rtos::now_us());
    }
  }
  bool clear_to_send() override { return cts; }
  bool peer_watches_rts() override { return watches_rts; }
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> times_us;
  bool cts = true;
  bool watches_rts = true;
};

alignas(1024) uint32_t descriptors[64 * 4];
volatile uint64_t dma_done_at_us = 0;
volatile uint32_t dma_done_channels = 0;

void dma_done_irq() {
  uint32_t done = UDMA0->DONE_STATUS;
  dma_done_channels |= done;
  dma_done_at_us = sim::rtos::now_us();
  UDMA0->DONE_STATUS = done;
}

// 11,250,000 baud: divisor 64/64 of the 180 MHz clock / 16.
void setup_usart0(bool flow_control, uint32_t divisor_64ths = 64) {
  USART0->LCR = 0x80;
  USART0->DLL = (divisor_64ths >> 6) & 0xFF;
  USART0->DLH = divisor_64ths >> 14;
  USART0->DLF = divisor_64ths & 0x3F;
  USART0->LCR = 0x03;
  USART0->FCR = 0x09;
  USART0->SRR = 0x06;
  USART0->MCR = flow_control ? 0x22 : 0;
  memset(descriptors, 0, sizeof descriptors);
  UDMA0->CTRL_BASE_PTR = soc_bus_address(descriptors);
  UDMA0->SOC_CFG = 1;
  UDMA0->DMA_CFG = 1;
  NVIC_SetVector(UDMA_DONE_IRQ, dma_done_irq);
  NVIC_EnableIRQ(UDMA_DONE_IRQ);
  dma_done_at_us = 0;
  dma_done_channels = 0;
}

// A simple 8-bit transfer of `count` bytes on `channel`.
void start_dma(uint32_t channel, uint32_t src, uint32_t dst, uint32_t count, bool src_inc, bool dst_inc) {
  uint32_t* d = &descriptors[channel * 4];
  d[0] = src + (src_inc ? count - 1 : 0);
  d[1] = dst + (dst_inc ? count - 1 : 0);
  d[2] = 1u | ((count - 1) << 4) | ((src_inc ? 0u : 3u) << 26) | ((dst_inc ? 0u : 3u) << 30);
  UDMA0->PERIPH_SELECT = UDMA0->PERIPH_SELECT | (1u << channel);
  UDMA0->CHNL_ENABLE_SET = 1u << channel;
  UDMA0->DONE_INTR_ENABLE = UDMA0->DONE_INTR_ENABLE | (1u << channel);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

// What the DMA moves lives where the firmware's data lives: in static
// memory, which the 64-bit build keeps below 4 GiB (DMA addresses are 32
// bits).
uint8_t dma_buffer[4096];

uint8_t* in_dma_memory(const std::vector<uint8_t>& v) {
  memcpy(dma_buffer, v.data(), v.size());
  return dma_buffer;
}

class UartModelTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    sim::soc::uart_attach_line(UartPort::kUsart0, &line_);
    // The port as after a reset (the model outlives each test): no rate,
    // RTS deasserted, empty FIFOs.
    USART0->MCR = 0;
    USART0->SRR = 0x06;
    USART0->LCR = 0x80;
    USART0->DLL = 0;
    USART0->DLH = 0;
    USART0->DLF = 0;
    USART0->LCR = 0;
  }
  void TearDown() override {
    KernelTest::TearDown();
    sim::soc::uart_attach_line(UartPort::kUsart0, nullptr);
  }
  RecordingLine line_;
};

// 10 bits at 11.25 Mbaud.
constexpr double kCharUs = 10.0 / 11.25;

TEST_F(UartModelTest, DmaTransmitReachesThePeerExactlyAndAtTheLineRate) {
  static std::vector<uint8_t> frame = pattern(1024, 3);
  uint64_t started = 0;
  spawn("tx", 5, [&] {
    setup_usart0(true);
    started = sim::rtos::now_us();
    start_dma(25, soc_bus_address(in_dma_memory(frame)), soc_bus_address(&USART0->THR), 1024, true, false);
    while (!(dma_done_channels & (1u << 25))) vTaskDelay(1);
    vTaskDelay(5);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  ASSERT_EQ(line_.bytes, frame);
  // Byte i cannot arrive before i+1 character times after the start.
  for (size_t i = 0; i < line_.times_us.size(); ++i)
    ASSERT_GE(double(line_.times_us[i] - started) + 1.0, (i + 1) * kCharUs) << "byte " << i;
  // The DMA is done when its last byte went into the 16-byte FIFO.
  EXPECT_GE(double(dma_done_at_us - started) + 1.0, (1024 - 16) * kCharUs);
  // ...and the line does not idle: the last byte is out one frame time after
  // the start, give or take the few register accesses (1 µs each) that
  // started the transfer.
  EXPECT_LE(double(line_.times_us.back() - started), 1024 * kCharUs + 8.0);
}

TEST_F(UartModelTest, DeassertedCtsHoldsTheTransmitterUntilReleased) {
  static std::vector<uint8_t> frame = pattern(1024, 9);
  line_.cts = false;
  bool done_while_held = true;
  spawn("tx", 5, [&] {
    setup_usart0(true);
    start_dma(25, soc_bus_address(in_dma_memory(frame)), soc_bus_address(&USART0->THR), 1024, true, false);
    vTaskDelay(50);
    done_while_held = dma_done_channels & (1u << 25);
    line_.cts = true;
    sim::soc::uart_line_changed(UartPort::kUsart0);
    vTaskDelay(5);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(200);
  EXPECT_FALSE(done_while_held);
  EXPECT_EQ(line_.bytes, frame);
  EXPECT_TRUE(dma_done_channels & (1u << 25));
}

TEST_F(UartModelTest, WithoutFlowControlCtsIsIgnored) {
  line_.cts = false;
  spawn("tx", 5, [&] {
    setup_usart0(false);
    for (uint8_t b : {0x41, 0x42, 0x43}) {
      while (!(USART0->USR & 0x02)) {
      }
      USART0->THR = b;
    }
    vTaskDelay(2);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(line_.bytes, (std::vector<uint8_t>{0x41, 0x42, 0x43}));
}

TEST_F(UartModelTest, FlowControlHoldsThePeerOffWhileNobodyReads) {
  static std::vector<uint8_t> sent = pattern(3000, 1);
  uint8_t* got = dma_buffer;
  size_t pending_while_idle = 0;
  bool overrun = true;
  spawn("rx", 5, [&] {
    setup_usart0(true);
    sim::soc::uart_peer_send(UartPort::kUsart0, sent.data(), sent.size());
    vTaskDelay(20);  // nobody reads: the FIFO fills, the rest waits with the peer
    pending_while_idle = sim::soc::uart_peer_pending(UartPort::kUsart0);
    overrun = USART0->LSR & 0x02;
    start_dma(24, soc_bus_address(&USART0->RBR), soc_bus_address(got), 1024, false, true);
    while (!(dma_done_channels & (1u << 24))) vTaskDelay(1);
    dma_done_channels = 0;
    start_dma(24, soc_bus_address(&USART0->RBR), soc_bus_address(got + 1024), 1024, false, true);
    while (!(dma_done_channels & (1u << 24))) vTaskDelay(1);
    dma_done_channels = 0;
    start_dma(24, soc_bus_address(&USART0->RBR), soc_bus_address(got + 2048), 952, false, true);
    while (!(dma_done_channels & (1u << 24))) vTaskDelay(1);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(200);
  EXPECT_EQ(pending_while_idle, 3000u - UART_FIFO_DEPTH);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3000), sent);
  EXPECT_EQ(sim::soc::uart_peer_pending(UartPort::kUsart0), 0u);
}

TEST_F(UartModelTest, DmaReceiveKeepsUpWithTheLine) {
  static std::vector<uint8_t> sent = pattern(1024, 7);
  uint64_t started = 0;
  spawn("rx", 5, [&] {
    setup_usart0(true);
    start_dma(24, soc_bus_address(&USART0->RBR), soc_bus_address(dma_buffer), 1024, false, true);
    started = sim::rtos::now_us();
    sim::soc::uart_peer_send(UartPort::kUsart0, sent.data(), sent.size());
    while (!(dma_done_channels & (1u << 24))) vTaskDelay(1);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(std::vector<uint8_t>(dma_buffer, dma_buffer + 1024), sent);
  // The receive DMA takes each byte as it arrives: done one frame time after
  // the host started sending, not later.
  EXPECT_GE(double(dma_done_at_us - started) + 1.0, 1024 * kCharUs);
  EXPECT_LE(double(dma_done_at_us - started), 1024 * kCharUs + 8.0);
}

TEST_F(UartModelTest, AHostThatSpeaksFirstWaitsForOurRtsAndLosesNothing) {
  // The host sends its first bytes the moment it is connected, long before
  // the firmware has set the port up; the set-up clears the FIFO, and only
  // then turns flow control on.
  static std::vector<uint8_t> sent = pattern(40, 11);
  sent[0] = '#';
  sim::soc::uart_peer_send(UartPort::kUsart0, sent.data(), sent.size());
  size_t pending_before_rts = 0;
  uint32_t level_before_rts = 99;
  bool overrun = true;
  spawn("rx", 5, [&] {
    setup_usart0(false);  // the rate, the FIFOs, no flow control yet
    vTaskDelay(2);        // 2 ms: 25 character times
    pending_before_rts = sim::soc::uart_peer_pending(UartPort::kUsart0);
    level_before_rts = USART0->RFL;
    USART0->SRR = 0x06;  // the set-up clears both FIFOs
    USART0->MCR = 0x22;  // RTS/CTS: our RTS lets the host go on
    start_dma(24, soc_bus_address(&USART0->RBR), soc_bus_address(dma_buffer), 40, false, true);
    while (!(dma_done_channels & (1u << 24))) vTaskDelay(1);
    overrun = USART0->LSR & 0x02;
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(pending_before_rts, sent.size());
  EXPECT_EQ(level_before_rts, 0u);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(std::vector<uint8_t>(dma_buffer, dma_buffer + 40), sent);
}

TEST_F(UartModelTest, WithoutFlowControlAFullFifoLosesBytesAndFlagsAnOverrun) {
  static std::vector<uint8_t> sent = pattern(40, 5);
  line_.watches_rts = false;  // a bare wire: the peer does not wait for RTS
  uint32_t level = 0;
  bool overrun = false;
  std::vector<uint8_t> read;
  spawn("rx", 5, [&] {
    setup_usart0(false);
    sim::soc::uart_peer_send(UartPort::kUsart0, sent.data(), sent.size());
    vTaskDelay(2);
    level = USART0->RFL;
    overrun = USART0->LSR & 0x02;
    while (USART0->USR & 0x08) read.push_back(uint8_t(USART0->RBR));
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(level, UART_FIFO_DEPTH);
  EXPECT_TRUE(overrun);
  EXPECT_EQ(read, std::vector<uint8_t>(sent.begin(), sent.begin() + UART_FIFO_DEPTH));
}

TEST_F(UartModelTest, TheProgrammedDivisorSetsTheRate) {
  struct Case {
    uint32_t divisor_64ths;
    uint32_t baud;
  };
  // d = 180 MHz * 4 / baud, as the serial driver computes it.
  const Case cases[] = {{64, 11250000}, {3125, 230400}, {75000, 9600}, {0, 0}};
  std::vector<uint32_t> rates;
  spawn("cfg", 5, [&] {
    for (const Case& c : cases) {
      setup_usart0(true, c.divisor_64ths);
      rates.push_back(sim::soc::uart_baud_rate(UartPort::kUsart0));
    }
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  ASSERT_EQ(rates.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(rates[i], cases[i].baud) << "divisor " << cases[i].divisor_64ths;
}

}  // namespace
