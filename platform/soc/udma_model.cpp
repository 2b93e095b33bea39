/*
 * Moves data for 32 DMA channels as register writes and peripheral requests ask for it. Enabling a
 * channel loads its descriptor from the control table into a Channel. Items then move one by one
 * over the bus, or in bulk when the peripheral calls push or pull. Both routes count down
 * `remaining` and end in finish, which stops the channel, marks the descriptor stopped and sets
 * the done bit. The table address must be written before a channel is enabled, and nothing moves
 * until both the controller and SOC_CFG enable bits are set.
 */
#include "udma_model.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "cpu_sim.h"
#include "udma.h"

namespace sim::soc {
namespace {

// Descriptor `config` fields (bit positions of the PL230 control word).
constexpr uint32_t kTypeMask = 0x7;
// The field holds the count less one, so its ten bits cover 1 to 1024 items.
constexpr uint32_t kCountShift = 4, kCountMask = 0x3FF;
// Widths and increments are powers of two in bytes: 0 is 1, 1 is 2, 2 is 4. An increment of 3
// keeps the address fixed.
constexpr uint32_t kSrcWidthShift = 24, kSrcIncShift = 26, kDstWidthShift = 28, kDstIncShift = 30;
constexpr uint32_t kIncNone = 3;

// Working copy of a descriptor, filled by enable. Rewriting the addresses in the table later does
// not affect a transfer already started.
struct Channel {
  bool enabled = false;
  uint32_t src = 0, dst = 0;  // current addresses
  uint32_t remaining = 0;
  unsigned src_width = 1, dst_width = 1;
  int src_step = 0, dst_step = 0;
  uint32_t descriptor = 0;  // bus address of the descriptor in use
  // Keeps a request raised by a bus access inside the loop from starting a second loop on the same
  // channel.
  bool moving = false;      // inside a transfer loop
};

class Udma final : public SocPeripheral {
 public:
  Udma() : block_(this) {}
  UdmaRegs* regs() { return block_.regs(); }

  uint32_t reg_read(uint32_t offset) override {
    switch (offset) {
      case 0x000: return (cfg_ & 1u) | ((UDMA_CHANNEL_COUNT - 1) << 16);
      case 0x008: return base_;
      case 0x00C: return base_ + 0x200;
      case 0x020: return req_mask_;
      case 0x028: return enabled_mask();
      case 0x030: return pri_alt_;
      case 0x050: return periph_select_;
      case 0x054: return done_;
      case 0x058: return done_intr_enable_;
      case 0x05C: return soc_cfg_;
      default: return 0;
    }
  }

  void reg_write(uint32_t offset, uint32_t value) override {
    switch (offset) {
      // Requests are not stored while the engine is stopped, so starting it has to ask each
      // peripheral again. Unmasking and SOC_CFG do the same.
      case 0x004: cfg_ = value & 1u; run_all(); break;
      // Dropping the low ten bits keeps both tables in one aligned block: the last alternate
      // descriptor sits at 0x200 + 31 * 16 = 0x3F0.
      case 0x008: base_ = value & ~0x3FFu; break;
      case 0x014: for_each_bit(value, [&](uint32_t ch) { software_request(ch); }); break;
      case 0x020: req_mask_ |= value; break;
      case 0x024: req_mask_ &= ~value; run_all(); break;
      case 0x028: for_each_bit(value, [&](uint32_t ch) { enable(ch); }); break;
      case 0x02C: for_each_bit(value, [&](uint32_t ch) { channels_[ch].enabled = false; }); break;
      case 0x030: pri_alt_ |= value; break;
      case 0x034: pri_alt_ &= ~value; break;
      case 0x050: periph_select_ = value; break;
      case 0x054: done_ &= ~value; break;
      case 0x058:  // a channel already done raises its interrupt once enabled
        // Only bits that go from 0 to 1 count: with channel 3 done, writing 0x8 raises the
        // interrupt once, and writing 0x8 again does not.
        if (done_ & value & ~done_intr_enable_) sim::cpu::raise_irq(UDMA_DONE_IRQ);
        done_intr_enable_ = value;
        break;
      case 0x05C: soc_cfg_ = value; run_all(); break;
      default: break;
    }
  }

  // A channel of 32 or more throws here and in remaining, while request, push and pull ignore it.
  void connect(uint32_t ch, DmaRequester* r) { requesters_.at(ch) = r; }
  uint32_t remaining(uint32_t ch) const { return channels_.at(ch).enabled ? channels_[ch].remaining : 0; }

  // Bulk moves (see udma_model.h). The memory side walks with the channel's
  // increment; the peripheral side is the caller.
  size_t push(uint32_t ch, const uint8_t* data, size_t n) {
    Channel* c = bulk_channel(ch);
    if (c == nullptr || c->dst_width != 1) return 0;
    size_t m = std::min<size_t>(n, c->remaining);
    // A step of 1 is taken as plain memory whose bus address is also its host address, so one copy
    // does. Other steps go through the bus, item by item.
    if (c->dst_step == 1) {
      memcpy(reinterpret_cast<uint8_t*>(uintptr_t(c->dst)), data, m);
      c->dst += uint32_t(m);
    } else {
      for (size_t i = 0; i < m; ++i) {
        soc_bus_write(c->dst, data[i], 1);
        c->dst += uint32_t(c->dst_step);
      }
    }
    advance(ch, m);
    return m;
  }

  size_t pull(uint32_t ch, uint8_t* out, size_t n) {
    Channel* c = bulk_channel(ch);
    if (c == nullptr || c->src_width != 1) return 0;
    size_t m = std::min<size_t>(n, c->remaining);
    if (c->src_step == 1) {
      memcpy(out, reinterpret_cast<const uint8_t*>(uintptr_t(c->src)), m);
      c->src += uint32_t(m);
    } else {
      for (size_t i = 0; i < m; ++i) {
        out[i] = uint8_t(soc_bus_read(c->src, 1));
        c->src += uint32_t(c->src_step);
      }
    }
    advance(ch, m);
    return m;
  }

  void request(uint32_t ch) {
    if (ch >= UDMA_CHANNEL_COUNT) return;
    Channel& c = channels_[ch];
    DmaRequester* r = requesters_[ch];
    if (!running() || !c.enabled || r == nullptr || (req_mask_ & (1u << ch))) return;
    if (!(periph_select_ & (1u << ch))) return;
    // A peripheral may raise its request again while we read or write it;
    // the loop below already takes care of that.
    if (c.moving) return;
    // This must come before `moving` is set, because bulk_channel turns down a moving channel. The
    // bulk move may finish the channel, so the loop checks `enabled` again.
    r->dma_burst_begin(ch);  // may move the burst in bulk (the channel is free for that)
    c.moving = true;
    while (c.enabled && c.remaining > 0 && r->dma_request_active(ch)) move_item(ch);
    c.moving = false;
    r->dma_burst_end(ch);
  }

 private:
  template <class F>
  static void for_each_bit(uint32_t mask, F f) {
    for (uint32_t ch = 0; ch < UDMA_CHANNEL_COUNT; ++ch)
      if (mask & (1u << ch)) f(ch);
  }

  bool running() const { return (cfg_ & 1u) && (soc_cfg_ & 1u); }

  uint32_t enabled_mask() const {
    uint32_t m = 0;
    for (uint32_t ch = 0; ch < UDMA_CHANNEL_COUNT; ++ch)
      if (channels_[ch].enabled) m |= 1u << ch;
    return m;
  }

  void enable(uint32_t ch) {
    Channel& c = channels_[ch];
    uint32_t d = base_ + ch * 16 + ((pri_alt_ & (1u << ch)) ? 0x200 : 0);
    if (base_ == 0) {
      fprintf(stderr, "velkor-sim: µDMA channel %u enabled before CTRL_BASE_PTR was set\n", ch);
      abort();
    }
    // The descriptor's words are source end, destination end and control, at offsets 0, 4 and 8.
    uint32_t src_end = soc_bus_read(d, 4), dst_end = soc_bus_read(d + 4, 4), config = soc_bus_read(d + 8, 4);
    if ((config & kTypeMask) == 0) return;  // a stopped descriptor: the channel does nothing
    uint32_t n = ((config >> kCountShift) & kCountMask) + 1;
    uint32_t sw = (config >> kSrcWidthShift) & 3, si = (config >> kSrcIncShift) & 3;
    uint32_t dw = (config >> kDstWidthShift) & 3, di = (config >> kDstIncShift) & 3;
    c.src_width = 1u << sw;
    c.dst_width = 1u << dw;
    c.src_step = si == kIncNone ? 0 : int(1u << si);
    c.dst_step = di == kIncNone ? 0 : int(1u << di);
    // Descriptors hold end addresses; the engine walks up to them.
    c.src = src_end - (c.src_step ? (n - 1) * uint32_t(c.src_step) : 0);
    // The end address is that of the last item: 16 items with step 4 ending at 0x2000013C start at
    // 0x20000100, 15 * 4 bytes lower.
    c.dst = dst_end - (c.dst_step ? (n - 1) * uint32_t(c.dst_step) : 0);
    c.remaining = n;
    c.descriptor = d;
    c.enabled = true;
    // A peripheral that is already asking is served at once, so the channel may have finished by
    // the time dma_channel_enabled is called.
    request(ch);
    if (requesters_[ch] != nullptr) requesters_[ch]->dma_channel_enabled(ch);
  }

  // Moves the whole remaining count in one go, without looking at the request mask, PERIPH_SELECT
  // or the peripheral's request.
  void software_request(uint32_t ch) {
    Channel& c = channels_[ch];
    if (!running() || !c.enabled || c.moving) return;
    c.moving = true;
    while (c.enabled && c.remaining > 0) move_item(ch);
    c.moving = false;
  }

  void run_all() {
    for (uint32_t ch = 0; ch < UDMA_CHANNEL_COUNT; ++ch) request(ch);
  }

  // A channel that may move items for its peripheral now, or null.
  Channel* bulk_channel(uint32_t ch) {
    // These are the gates of request, repeated so that a bulk move cannot get past a mask or a
    // stopped engine.
    if (ch >= UDMA_CHANNEL_COUNT) return nullptr;
    Channel& c = channels_[ch];
    if (!running() || !c.enabled || c.moving || c.remaining == 0) return nullptr;
    if (!(periph_select_ & (1u << ch)) || (req_mask_ & (1u << ch))) return nullptr;
    return &c;
  }

  // With 16 items left, a push of 10 leaves 6; a following push of 8 moves only those 6 and
  // finishes the channel.
  void advance(uint32_t ch, size_t m) {
    Channel& c = channels_[ch];
    c.remaining -= uint32_t(m);
    if (m > 0 && c.remaining == 0) finish(ch);
  }

  void move_item(uint32_t ch) {
    Channel& c = channels_[ch];
    uint32_t v = soc_bus_read(c.src, c.src_width);
    soc_bus_write(c.dst, v, c.dst_width);
    c.src += uint32_t(c.src_step);
    c.dst += uint32_t(c.dst_step);
    if (--c.remaining == 0) finish(ch);
  }

  // The done bit is set even with the interrupt disabled, so that a later write to
  // DONE_INTR_ENABLE can still raise it.
  void finish(uint32_t ch) {
    Channel& c = channels_[ch];
    c.enabled = false;
    // As the PL230 does, the finished descriptor reads back as stopped.
    uint32_t config = soc_bus_read(c.descriptor + 8, 4);
    // Widths and increments stay, but the type becomes 0: enabling the channel again without
    // rewriting the control word returns early in enable.
    soc_bus_write(c.descriptor + 8, config & ~(kTypeMask | (kCountMask << kCountShift)), 4);
    done_ |= 1u << ch;
    if (done_intr_enable_ & (1u << ch)) sim::cpu::raise_irq(UDMA_DONE_IRQ);
  }

  SocBlock<UdmaRegs> block_;
  std::array<Channel, UDMA_CHANNEL_COUNT> channels_{};
  // Not owned: a connected peripheral must outlive its use here. Null means no peripheral, and
  // request then does nothing.
  std::array<DmaRequester*, UDMA_CHANNEL_COUNT> requesters_{};
  uint32_t cfg_ = 0, base_ = 0, req_mask_ = 0, pri_alt_ = 0;
  uint32_t periph_select_ = 0, done_ = 0, done_intr_enable_ = 0, soc_cfg_ = 0;
};

// Built on first use, so peripheral models may connect during static initialisation, whatever the
// order of the source files.
Udma& udma() {
  static Udma u;
  return u;
}

}  // namespace

void udma_connect(uint32_t channel, DmaRequester* requester) { udma().connect(channel, requester); }
void udma_request(uint32_t channel) { udma().request(channel); }
size_t udma_push(uint32_t channel, const uint8_t* data, size_t n) { return udma().push(channel, data, n); }
size_t udma_pull(uint32_t channel, uint8_t* out, size_t n) { return udma().pull(channel, out, n); }
uint32_t udma_remaining(uint32_t channel) { return udma().remaining(channel); }

}  // namespace sim::soc

UdmaRegs* const UDMA0 = sim::soc::udma().regs();
