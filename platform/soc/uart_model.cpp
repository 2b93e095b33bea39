#include "uart_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "board.h"
#include "byte_ring.h"
#include "cpu_sim.h"
#include "kernel_sim_internal.h"
#include "uart.h"
#include "udma_model.h"

namespace sim::soc {
namespace {

// Every port runs from the 180 MHz SoC clock the divisors assume.
constexpr uint64_t kReferenceClockHz = 180000000;
constexpr uint32_t kBitsPerCharacter = 10;  // 8N1
constexpr uint32_t kNoDmaChannel = 0xFFFF;

// Offsets of the registers the model acts on.
enum : uint32_t {
  kRbrThrDll = 0x00, kIerDlh = 0x04, kIirFcr = 0x08, kLcr = 0x0C, kMcr = 0x10, kLsr = 0x14, kMsr = 0x18,
  kScr = 0x1C, kUsr = 0x7C, kTfl = 0x80, kRfl = 0x84, kSrr = 0x88, kSfe = 0x98, kDmasa = 0xA8, kDlf = 0xC0,
};

uint64_t now_ns() { return sim::rtos::detail::clock_now_us() * 1000u; }

class Uart final : public SocPeripheral, public DmaRequester {
 public:
  Uart(uint32_t dma_rx, uint32_t dma_tx) : block_(this), dma_rx_(dma_rx), dma_tx_(dma_tx) {
    if (dma_rx_ != kNoDmaChannel) udma_connect(dma_rx_, this);
    if (dma_tx_ != kNoDmaChannel) udma_connect(dma_tx_, this);
  }
  UartRegs* regs() { return block_.regs(); }
  void attach(UartLine* line) { line_ = line; }

  // --- registers (CPU held) ---

  uint32_t reg_read(uint32_t offset) override {
    Busy busy(this);
    uint32_t v = 0;
    switch (offset) {
      case kRbrThrDll: v = dlab() ? dll_ : pop_rx(); break;
      case kIerDlh: v = dlab() ? dlh_ : ier_; break;
      case kIirFcr: v = (fifo_enabled_ ? 0xC0u : 0u) | interrupt_id(); break;
      case kLcr: v = lcr_; break;
      case kMcr: v = mcr_; break;
      case kLsr: v = line_status(); break;
      case kMsr: v = cts() ? 0x10u : 0u; break;
      case kScr: v = scr_; break;
      case kUsr: v = uart_status(); break;
      case kTfl: v = uint32_t(tx_fifo_.size()); break;
      case kRfl: v = uint32_t(rx_fifo_.size()); break;
      case kSfe: v = fifo_enabled_; break;
      case kDlf: v = dlf_; break;
      default: break;
    }
    return v;
  }

  void reg_write(uint32_t offset, uint32_t value) override {
    Busy busy(this);
    switch (offset) {
      case kRbrThrDll:
        if (dlab()) dll_ = value & 0xFF;
        else push_tx(uint8_t(value));
        break;
      case kIerDlh:
        if (dlab()) dlh_ = value & 0xFF;
        else ier_ = value & 0xFF;
        break;
      case kIirFcr:
        fifo_enabled_ = value & 1u;
        if (value & 2u) reset_rx();
        if (value & 4u) reset_tx();
        break;
      case kLcr: lcr_ = value & 0xFF; break;
      case kMcr: {
        const bool was_asserted = rts_asserted();
        mcr_ = value & 0x7F;
        // RTS asserted: a peer that waited for it starts sending now.
        if (!was_asserted && rts_asserted() && !rx_run_.active) rx_run_.start(now_ns());
        break;
      }
      case kScr: scr_ = value & 0xFF; break;
      case kSrr:
        if (value & 2u) reset_rx();
        if (value & 4u) reset_tx();
        break;
      case kSfe: fifo_enabled_ = value & 1u; break;
      case kDmasa: break;  // no handshake is ever left pending here
      case kDlf: dlf_ = value & 0x3F; break;
      default: break;
    }
  }

  // --- DMA request lines ---

  // A receive DMA makes room: the line (held or idle) goes on from now.
  void dma_channel_enabled(uint32_t channel) override {
    if (channel == dma_rx_) Busy busy(this);
  }

  // The chip moves a burst of items in well under a character time: the
  // line does not move during it; it catches up once at the burst's end.
  void dma_burst_begin(uint32_t channel) override {
    ++depth_;
    if (channel == dma_tx_) fill_tx_fifo_from_dma();
    else if (channel == dma_rx_) drain_rx_fifo_into_dma();
  }
  void dma_burst_end(uint32_t) override {
    --depth_;
    Busy busy(this);
  }

  bool dma_request_active(uint32_t channel) override {
    if (channel == dma_rx_) return !rx_fifo_.empty();
    if (channel == dma_tx_) return fifo_enabled_ && tx_fifo_.size() < UART_FIFO_DEPTH;
    return false;
  }

  // --- the peer (any host thread) ---

  size_t peer_send(const uint8_t* data, size_t size) {
    size_t n;
    bool was_empty;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      was_empty = peer_.empty();
      n = peer_.push(data, size);
    }
    // Bytes behind others are covered by the catch-up already scheduled
    // for those (or by the end of the hold that keeps them waiting).
    if (n > 0 && was_empty) kick();
    return n;
  }

  size_t peer_wait_for_room(int max_wait_ms) {
    std::unique_lock<std::mutex> lock(peer_mutex_);
    peer_room_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms),
                           [&] { return peer_.size() <= kPeerRoomWake; });
    return kUartPeerBuffer - peer_.size();
  }

  size_t peer_pending() {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    return peer_.size();
  }

  // Schedules one catch-up at the earliest opportunity (coalesced).
  void kick() {
    if (kick_pending_.exchange(true)) return;
    sim::cpu::schedule_event(0, [this] {
      kick_pending_.store(false);
      Busy busy(this);
    });
  }

  uint32_t baud() const {
    uint32_t d = divisor();
    return d == 0 ? 0 : uint32_t(kReferenceClockHz * 4 / d);
  }

 private:
  // Brings the line up to date on entry and schedules its next event on
  // exit. The DMA engine reads and writes our FIFOs from inside a catch-up;
  // those nested accesses neither catch up nor schedule.
  struct Busy {
    explicit Busy(Uart* u) : u(u) {
      if (u->depth_++ == 0) u->catch_up();
    }
    ~Busy() {
      if (--u->depth_ == 0) u->schedule_next();
    }
    Uart* u;
  };

  bool dlab() const { return lcr_ & 0x80u; }
  uint32_t divisor() const { return (dlh_ << 14) | (dll_ << 6) | dlf_; }  // in 1/64
  bool flow_control() const { return (mcr_ & 0x22u) == 0x22u; }
  // Our RTS output as the peer sees it (besides the automatic hold while
  // the FIFO is full, rx_held_).
  bool rts_asserted() const { return (mcr_ & 0x02u) != 0; }
  // May the peer send to us now, as far as RTS goes?
  bool peer_may_send() { return line_ == nullptr || !line_->peer_watches_rts() || rts_asserted(); }
  // The reader of the peer's side is woken when the room reaches this.
  static constexpr size_t kPeerRoomWake = kUartPeerBuffer / 2;
  bool cts() { return line_ != nullptr && line_->clear_to_send(); }
  bool may_transmit() { return !flow_control() || cts(); }

  // Nanoseconds per character, 0 when the port has no clock divisor.
  uint64_t char_ns() const {
    uint32_t d = divisor();
    if (d == 0) return 0;
    // 10 bits / (ref * 4 / d) seconds
    return uint64_t(kBitsPerCharacter) * 1000000000ull * d / (kReferenceClockHz * 4);
  }

  uint32_t interrupt_id() const {
    if ((ier_ & 1u) && !rx_fifo_.empty()) return 4;  // receive data available
    return 1;                                         // nothing pending
  }

  uint32_t line_status() {
    uint32_t v = 0;
    if (!rx_fifo_.empty()) v |= 0x01;
    if (overrun_) v |= 0x02;
    overrun_ = false;
    if (tx_fifo_.empty()) v |= 0x60;
    return v;
  }

  uint32_t uart_status() const {
    uint32_t v = 0;
    if (!tx_fifo_.empty()) v |= 0x01;
    if (tx_fifo_.size() < UART_FIFO_DEPTH) v |= 0x02;
    if (tx_fifo_.empty()) v |= 0x04;
    if (!rx_fifo_.empty()) v |= 0x08;
    if (rx_fifo_.size() >= UART_FIFO_DEPTH) v |= 0x10;
    return v;
  }

  void reset_rx() {
    rx_fifo_.clear();
    rx_run_ = Run{};
    rx_held_ = false;
  }
  void reset_tx() {
    tx_fifo_.clear();
    tx_run_ = Run{};
  }

  uint32_t pop_rx() {
    if (rx_fifo_.empty()) return 0;
    uint8_t b = rx_fifo_.front();
    rx_fifo_.pop_front();
    if (rx_held_) {  // room again: our RTS lets the peer go on from now
      rx_held_ = false;
      rx_run_.start(now_ns());
    }
    return b;
  }

  void push_tx(uint8_t b) {
    if (!fifo_enabled_ || tx_fifo_.size() >= UART_FIFO_DEPTH) return;  // a full FIFO drops the write
    if (tx_fifo_.empty() && !tx_run_.active) tx_run_.start(now_ns());
    tx_fifo_.push_back(b);
  }

  // A burst in one piece: the transmit FIFO topped up from the DMA's
  // memory, as THR writes would (a full or disabled FIFO takes nothing).
  void fill_tx_fifo_from_dma() {
    if (!fifo_enabled_ || tx_fifo_.size() >= UART_FIFO_DEPTH) return;
    uint8_t top[UART_FIFO_DEPTH];
    size_t n = udma_pull(dma_tx_, top, UART_FIFO_DEPTH - tx_fifo_.size());
    if (n == 0) return;
    if (tx_fifo_.empty() && !tx_run_.active) tx_run_.start(now_ns());
    tx_fifo_.insert(tx_fifo_.end(), top, top + n);
  }

  // ... and the receive FIFO emptied into it, as RBR reads would.
  void drain_rx_fifo_into_dma() {
    if (rx_fifo_.empty()) return;
    scratch_.assign(rx_fifo_.begin(), rx_fifo_.end());
    size_t n = udma_push(dma_rx_, scratch_.data(), scratch_.size());
    if (n == 0) return;
    rx_fifo_.erase(rx_fifo_.begin(), rx_fifo_.begin() + long(n));
    if (rx_held_) {  // room again: our RTS lets the peer go on from now
      rx_held_ = false;
      rx_run_.start(now_ns());
    }
  }

  // A run of back-to-back characters on one direction of the line: the
  // n-th character of the run is complete at start + n * char_ns.
  struct Run {
    bool active = false;
    uint64_t start_ns = 0;
    uint64_t count = 0;
    void start(uint64_t t) {
      active = true;
      start_ns = t;
      count = 0;
    }
    uint64_t next_done(uint64_t char_ns) const { return start_ns + (count + 1) * char_ns; }
  };

  // Moves the line forward to now: characters out of the transmit FIFO
  // (the DMA refilling it as room appears) and into the receive FIFO (the
  // DMA draining it), one character time each.
  void catch_up() {
    uint64_t now = now_ns(), t = char_ns();
    if (t == 0) return;
    catch_up_tx(now, t);
    catch_up_rx(now, t);
  }

  void catch_up_tx(uint64_t now, uint64_t t) {
    bool dma = dma_tx_ != kNoDmaChannel && udma_remaining(dma_tx_) > 0;
    if (tx_fifo_.empty() && !dma) {
      tx_run_.active = false;
      return;
    }
    if (!may_transmit()) {  // held by CTS: the line waits
      tx_held_ = true;
      return;
    }
    if (!tx_run_.active || tx_held_) tx_run_.start(now);
    tx_held_ = false;
    uint64_t due = chars_due(tx_run_, now, t);
    sent_.clear();
    // Out of the FIFO, then (the DMA refilling the FIFO as fast as it
    // drains) straight from the DMA's memory, then the FIFO topped up.
    while (due > 0 && !tx_fifo_.empty()) {
      sent_.push_back(tx_fifo_.front());
      tx_fifo_.pop_front();
      --due;
    }
    if (due > 0 && dma) {
      size_t at = sent_.size();
      sent_.resize(at + due);
      sent_.resize(at + udma_pull(dma_tx_, sent_.data() + at, due));
    }
    if (dma && tx_fifo_.size() < UART_FIFO_DEPTH) {
      uint8_t top[UART_FIFO_DEPTH];
      size_t n = udma_pull(dma_tx_, top, UART_FIFO_DEPTH - tx_fifo_.size());
      tx_fifo_.insert(tx_fifo_.end(), top, top + n);
      if (n == 0) udma_request(dma_tx_);  // a channel the bulk path does not take
    }
    tx_run_.count += sent_.size();
    if (tx_fifo_.empty()) tx_run_.active = false;
    if (!sent_.empty() && line_ != nullptr) line_->on_transmit(sent_.data(), sent_.size());
  }

  // Characters whose time on the line has come since the run's last one.
  static uint64_t chars_due(const Run& run, uint64_t now, uint64_t t) {
    if (now < run.start_ns) return 0;
    uint64_t total = (now - run.start_ns) / t;
    return total > run.count ? total - run.count : 0;
  }

  void catch_up_rx(uint64_t now, uint64_t t) {
    std::unique_lock<std::mutex> lock(peer_mutex_);
    if (peer_.empty()) {
      rx_run_.active = false;
      return;
    }
    if (!peer_may_send()) {  // our RTS is deasserted: the peer waits
      rx_run_.active = false;
      return;
    }
    if (rx_held_ && rx_fifo_.size() >= UART_FIFO_DEPTH && flow_control()) return;
    if (!rx_run_.active || rx_held_) rx_run_.start(now);
    rx_held_ = false;
    uint64_t due = chars_due(rx_run_, now, t);
    size_t before = peer_.size();
    bool dma = dma_rx_ != kNoDmaChannel && udma_remaining(dma_rx_) > 0;
    if (dma && !rx_fifo_.empty()) {  // the DMA empties the FIFO first
      scratch_.assign(rx_fifo_.begin(), rx_fifo_.end());
      size_t n = udma_push(dma_rx_, scratch_.data(), scratch_.size());
      rx_fifo_.erase(rx_fifo_.begin(), rx_fifo_.begin() + long(n));
    }
    while (due > 0 && !peer_.empty()) {
      dma = dma_rx_ != kNoDmaChannel && udma_remaining(dma_rx_) > 0;
      if (dma && rx_fifo_.empty()) {  // through the FIFO straight into memory
        size_t m = size_t(std::min<uint64_t>({due, peer_.size(), udma_remaining(dma_rx_)}));
        scratch_.resize(m);
        peer_.peek(scratch_.data(), m);
        size_t n = udma_push(dma_rx_, scratch_.data(), m);
        if (n > 0) {
          peer_.drop(n);
          due -= n;
          rx_run_.count += n;
          continue;
        }
      }
      if (rx_fifo_.size() >= UART_FIFO_DEPTH) {
        if (flow_control()) {  // our RTS is deasserted: the peer waits
          rx_held_ = true;
          break;
        }
        overrun_ = true;  // no flow control: the character is lost
      } else {
        rx_fifo_.push_back(peer_.front());
      }
      peer_.drop(1);
      --due;
      ++rx_run_.count;
      if (dma && !rx_fifo_.empty()) {  // a channel the bulk path does not take
        lock.unlock();
        udma_request(dma_rx_);
        lock.lock();
      }
    }
    if (peer_.empty()) rx_run_.active = false;
    if (before > kPeerRoomWake && peer_.size() <= kPeerRoomWake) {
      peer_room_cv_.notify_all();
      if (line_ != nullptr) line_->on_peer_room();
    }
  }

  // Schedules the next moment something visible happens on the line: the
  // transmit FIFO and an active transmit DMA drained, or the bytes waiting
  // on the peer's side received (as far as the receive DMA and FIFO take
  // them).
  void schedule_next() {
    uint64_t t = char_ns();
    if (t == 0) return;
    uint64_t when = UINT64_MAX;
    if (!tx_fifo_.empty() && tx_run_.active && !tx_held_) {
      uint64_t pending = tx_fifo_.size() + (dma_tx_ != kNoDmaChannel ? udma_remaining(dma_tx_) : 0);
      when = std::min(when, tx_run_.start_ns + (tx_run_.count + pending) * t);
    }
    size_t waiting;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      waiting = peer_.size();
    }
    if (waiting > 0 && !rx_held_ && peer_may_send()) {
      uint64_t room = UART_FIFO_DEPTH - rx_fifo_.size() + (dma_rx_ != kNoDmaChannel ? udma_remaining(dma_rx_) : 0);
      uint64_t n = flow_control() ? std::min<uint64_t>(waiting, room) : waiting;
      uint64_t start = rx_run_.active ? rx_run_.start_ns : now_ns();
      uint64_t count = rx_run_.active ? rx_run_.count : 0;
      if (n > 0) when = std::min(when, start + (count + n) * t);
    }
    if (when == scheduled_at_) return;
    if (scheduled_id_ != 0) sim::cpu::cancel_event(scheduled_id_);
    scheduled_id_ = 0;
    scheduled_at_ = when;
    if (when == UINT64_MAX) return;
    uint64_t at_us = (when + 999) / 1000;
    scheduled_id_ = sim::cpu::schedule_event(at_us, [this] {
      scheduled_id_ = 0;
      scheduled_at_ = UINT64_MAX;
      Busy busy(this);
    });
  }

  SocBlock<UartRegs> block_;
  uint32_t dma_rx_, dma_tx_;
  UartLine* line_ = nullptr;
  uint32_t dll_ = 0, dlh_ = 0, dlf_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
  bool fifo_enabled_ = false, overrun_ = false;
  bool tx_held_ = false;  // CTS stopped the transmitter
  bool rx_held_ = false;  // a full FIFO stopped the peer (flow control)
  int depth_ = 0;
  std::deque<uint8_t> tx_fifo_, rx_fifo_;
  Run tx_run_, rx_run_;
  std::vector<uint8_t> sent_, scratch_;
  uint64_t scheduled_id_ = 0, scheduled_at_ = UINT64_MAX;
  std::atomic<bool> kick_pending_{false};
  // The peer's transmit side, shared with host threads: filled and
  // drained in runs.
  std::mutex peer_mutex_;
  std::condition_variable peer_room_cv_;
  sim::ByteRing peer_{kUartPeerBuffer};
};

// The board's default wiring: the ULP UART is the log UART (standard output
// unless redirected), UART1's output is lost, USART0 waits for a host.
class LogUartLine final : public UartLine {
 public:
  void on_transmit(const uint8_t* data, size_t size) override { board_log_uart_write(data, size); }
  bool clear_to_send() override { return true; }
};

class OpenLine final : public UartLine {
 public:
  void on_transmit(const uint8_t*, size_t) override {}
  bool clear_to_send() override { return true; }
};

std::array<Uart, 3>& ports() {
  static LogUartLine log_line;
  static OpenLine open_line;
  static std::array<Uart, 3> p = [] {
    return std::array<Uart, 3>{Uart{24, 25}, Uart{26, 27}, Uart{kNoDmaChannel, kNoDmaChannel}};
  }();
  static bool wired = [] {
    p[size_t(UartPort::kUart1)].attach(&open_line);
    p[size_t(UartPort::kUlpUart)].attach(&log_line);
    return true;
  }();
  (void)wired;
  return p;
}

Uart& port(UartPort p) { return ports()[size_t(p)]; }

}  // namespace

void uart_attach_line(UartPort p, UartLine* line) { port(p).attach(line); }
size_t uart_peer_send(UartPort p, const uint8_t* data, size_t size) { return port(p).peer_send(data, size); }
size_t uart_peer_wait_for_room(UartPort p, int max_wait_ms) { return port(p).peer_wait_for_room(max_wait_ms); }
size_t uart_peer_pending(UartPort p) { return port(p).peer_pending(); }
void uart_line_changed(UartPort p) { port(p).kick(); }
uint32_t uart_baud_rate(UartPort p) { return port(p).baud(); }

}  // namespace sim::soc

UartRegs* const USART0 = sim::soc::port(sim::soc::UartPort::kUsart0).regs();
UartRegs* const UART1 = sim::soc::port(sim::soc::UartPort::kUart1).regs();
UartRegs* const ULP_UART = sim::soc::port(sim::soc::UartPort::kUlpUart).regs();
