// USART0 wired to a real UNIX socket (the simulator's host link), in real
// time: a peer on the socket sees exactly the bytes the firmware transmits
// (also when it stops reading for a while and CTS holds the firmware),
// bytes the peer sends while nobody reads are held back (not lost), and the
// firmware's CTS follows the peer's connection and its RTS line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board_control.h"
#include "cpu.h"
#include "host_link.h"
#include "kernel_fixture.h"
#include "uart.h"
#include "uart_model.h"
#include "udma.h"
#include "udma_model.h"

namespace {

using sim::rtos::testing::KernelTest;
using namespace std::chrono_literals;

alignas(1024) uint32_t descriptors[64 * 4];
uint8_t dma_memory[8192];
std::atomic<uint32_t> dma_done{0};

void dma_done_irq() {
  uint32_t done = UDMA0->DONE_STATUS;
  dma_done |= done;
  UDMA0->DONE_STATUS = done;
}

void setup_usart0(bool flow_control = true) {
  USART0->LCR = 0x80;
  USART0->DLL = 1;  // 11,250,000 baud
  USART0->DLH = 0;
  USART0->DLF = 0;
  USART0->LCR = 0x03;
  USART0->FCR = 0x09;
  USART0->SRR = 0x06;
  USART0->MCR = flow_control ? 0x22 : 0;  // RTS/CTS
  UDMA0->CTRL_BASE_PTR = soc_bus_address(descriptors);
  UDMA0->SOC_CFG = 1;
  UDMA0->DMA_CFG = 1;
  NVIC_SetVector(UDMA_DONE_IRQ, dma_done_irq);
  NVIC_EnableIRQ(UDMA_DONE_IRQ);
}

// One 8-bit DMA transfer between USART0 and dma_memory; waits for it.
void dma(uint32_t channel, uint32_t offset, uint32_t count) {
  bool tx = channel == 25;
  uint32_t mem = soc_bus_address(dma_memory + offset);
  uint32_t reg = soc_bus_address(tx ? &USART0->THR : &USART0->RBR);
  uint32_t* d = &descriptors[channel * 4];
  d[0] = tx ? mem + count - 1 : reg;
  d[1] = tx ? reg : mem + count - 1;
  d[2] = 1u | ((count - 1) << 4) | ((tx ? 0u : 3u) << 26) | ((tx ? 3u : 0u) << 30);
  dma_done &= ~(1u << channel);
  UDMA0->PERIPH_SELECT = UDMA0->PERIPH_SELECT | (1u << channel);
  UDMA0->CHNL_ENABLE_SET = 1u << channel;
  UDMA0->DONE_INTR_ENABLE = UDMA0->DONE_INTR_ENABLE | (1u << channel);
  while (!(dma_done & (1u << channel))) vTaskDelay(1);
}

class HostLinkSocketTest : public KernelTest {
 protected:
  sim::rtos::Config config() override {
    sim::rtos::Config c;
    c.clock = sim::rtos::ClockMode::kReal;
    return c;
  }

  void SetUp() override {
    KernelTest::SetUp();
    char dir[] = "/tmp/velkor-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::string error;
    auto endpoint = sim::board::parse_endpoint("unix:" + dir_ + "/link.sock", &error);
    ASSERT_TRUE(endpoint) << error;
    ASSERT_TRUE(sim::board::host_link_start(*endpoint, &error)) << error;
    sim::board::install_host_link_commands();
  }

  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    KernelTest::TearDown();
    sim::board::host_link_stop();
    std::string rm = "rm -rf " + dir_;
    EXPECT_EQ(system(rm.c_str()), 0);
  }

  void connect_peer() {
    peer_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/link.sock";
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(peer_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  // Waits (bounded) for `pred`; the firmware runs meanwhile.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<uint8_t> read_exactly(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(peer_, out.data() + got, n - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }

  std::string dir_;
  int peer_ = -1;
};

TEST_F(HostLinkSocketTest, ThePeerReceivesExactlyWhatTheFirmwareTransmitted) {
  std::atomic<bool> done{false};
  for (size_t i = 0; i < 3072; ++i) dma_memory[i] = uint8_t(i * 31 + (i >> 7));
  std::vector<uint8_t> expected(dma_memory, dma_memory + 3072);
  connect_peer();
  spawn("tx", 5, [&] {
    setup_usart0();
    for (uint32_t frame = 0; frame < 3; ++frame) dma(25, frame * 1024, 1024);
    done = true;
  });
  sim::rtos::start();
  EXPECT_EQ(read_exactly(3072), expected);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST_F(HostLinkSocketTest, BytesSentWhileNobodyReadsAreHeldBackNotLost) {
  std::atomic<bool> set_up{false}, may_read{false}, done{false};
  std::vector<uint8_t> sent(8000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t(i * 7 + (i >> 9));
  connect_peer();
  spawn("rx", 5, [&] {
    setup_usart0();
    set_up = true;
    while (!may_read) vTaskDelay(1);
    for (uint32_t at = 0; at < 8000; at += 1000) dma(24, at, 1000);
    done = true;
  });
  sim::rtos::start();
  // Flow control is on before the host talks (as after the link's set-up).
  ASSERT_TRUE(eventually([&] { return set_up.load(); }));
  ASSERT_EQ(write(peer_, sent.data(), sent.size()), ssize_t(sent.size()));
  // Nobody reads: the receive FIFO fills and the rest waits on the host's
  // side (its buffer full, the socket holding what is left).
  uint32_t fifo_level = 0;
  size_t pending = 0;
  EXPECT_TRUE(eventually([&] {
    sim::rtos::with_cpu([&] { fifo_level = USART0->RFL; });
    pending = sim::soc::uart_peer_pending(sim::soc::UartPort::kUsart0);
    return fifo_level == UART_FIFO_DEPTH && pending == sim::soc::kUartPeerBuffer;
  })) << "FIFO " << fifo_level << ", host side " << pending;
  may_read = true;
  ASSERT_TRUE(eventually([&] { return done.load(); }))
      << "host side holds " << sim::soc::uart_peer_pending(sim::soc::UartPort::kUsart0) << " bytes, the DMA waits for "
      << sim::soc::udma_remaining(24);
  EXPECT_EQ(std::vector<uint8_t>(dma_memory, dma_memory + 8000), sent);
}

TEST_F(HostLinkSocketTest, AHostThatSpeaksTheMomentItConnectsLosesNothing) {
  std::atomic<bool> done{false};
  std::vector<uint8_t> sent(64);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = uint8_t('#' + i);
  connect_peer();
  ASSERT_EQ(write(peer_, sent.data(), sent.size()), ssize_t(sent.size()));
  spawn("rx", 5, [&] {
    setup_usart0(false);  // the port's set-up: rate and FIFOs first
    vTaskDelay(5);
    USART0->SRR = 0x06;  // ...then both FIFOs cleared
    USART0->MCR = 0x22;  // ...and flow control on
    dma(24, 0, uint32_t(sent.size()));
    done = true;
  });
  sim::rtos::start();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(std::vector<uint8_t>(dma_memory, dma_memory + sent.size()), sent);
}

// The host stops reading: its socket fills, the rest waits on our side until
// the backlog drops CTS and holds the transmitter; once the host reads again
// every byte arrives, in order, and the transmitter goes on.
TEST_F(HostLinkSocketTest, AHostThatStopsReadingHoldsTheTransmitterAndLosesNothing) {
  constexpr size_t kBlocks = 48;  // 384 KiB: more than a socket's buffer and the backlog
  constexpr size_t kBlock = sizeof dma_memory;
  auto byte_at = [](size_t at) { return uint8_t(at * 13 + (at >> 8) + (at >> 13) * 5); };
  std::atomic<bool> done{false};
  connect_peer();
  spawn("tx", 5, [&] {
    setup_usart0();
    for (size_t block = 0; block < kBlocks; ++block) {
      for (size_t i = 0; i < kBlock; ++i) dma_memory[i] = byte_at(block * kBlock + i);
      for (uint32_t at = 0; at < kBlock; at += 1024) dma(25, at, 1024);  // 1024 items per transfer at most
    }
    done = true;
  });
  sim::rtos::start();
  EXPECT_TRUE(eventually([&] { return sim::board::execute("link").find("cts deasserted") != std::string::npos; }))
      << "the backlog never held the transmitter";
  EXPECT_FALSE(done.load());
  timeval limit{10, 0};  // a lost byte ends the read rather than the test run
  setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Read in small pieces with pauses, so that the socket has room again and
  // again while bytes still wait on our side.
  std::vector<uint8_t> got;
  while (got.size() < kBlocks * kBlock) {
    std::vector<uint8_t> piece = read_exactly(std::min<size_t>(4096, kBlocks * kBlock - got.size()));
    if (piece.empty()) break;
    got.insert(got.end(), piece.begin(), piece.end());
    std::this_thread::sleep_for(200us);
  }
  ASSERT_EQ(got.size(), kBlocks * kBlock);
  size_t first_wrong = got.size();
  for (size_t i = 0; i < got.size() && first_wrong == got.size(); ++i)
    if (got[i] != byte_at(i)) first_wrong = i;
  EXPECT_EQ(first_wrong, got.size()) << "the bytes differ from offset " << first_wrong;
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST_F(HostLinkSocketTest, CtsFollowsThePeersConnectionAndRts) {
  std::atomic<int> cts{-1};
  std::atomic<bool> stop{false};
  spawn("watch", 5, [&] {
    setup_usart0();
    while (!stop) {
      cts = (USART0->MSR & 0x10) ? 1 : 0;
      vTaskDelay(1);
    }
  });
  sim::rtos::start();
  struct Step {
    const char* what;
    std::function<void()> act;
    int cts;
  };
  const Step steps[] = {
      {"no host", [] {}, 0},
      {"host connects", [&] { connect_peer(); }, 1},
      {"rts off", [] { EXPECT_EQ(sim::board::execute("rts off"), "ok\n"); }, 0},
      {"rts on", [] { EXPECT_EQ(sim::board::execute("rts on"), "ok\n"); }, 1},
      {"host leaves", [&] { close(peer_); peer_ = -1; }, 0},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_TRUE(eventually([&] { return cts.load() == s.cts; })) << s.what;
    EXPECT_EQ(sim::board::execute("link").find(s.cts ? "cts asserted" : "cts deasserted") != std::string::npos, true)
        << s.what;
  }
  EXPECT_EQ(sim::board::execute("rts maybe"), "error: usage: rts on|off\n");
  stop = true;
}

}  // namespace
