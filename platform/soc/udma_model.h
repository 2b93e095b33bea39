// The board's model of the µDMA controller (see udma.h for what firmware
// sees). Peripheral models connect their request lines here.
//
// Everything here runs with the CPU held (firmware register accesses and
// scheduled model events).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::soc {

// A peripheral that paces DMA transfers: the engine moves an item on a
// channel only while the peripheral requests it.
class DmaRequester {
 public:
  virtual ~DmaRequester() = default;
  virtual bool dma_request_active(uint32_t channel) = 0;
  // `channel` was just enabled: a peripheral that paces itself by the room
  // the DMA makes (a receiver holding its peer off) looks again.
  virtual void dma_channel_enabled(uint32_t channel) { (void)channel; }
  // Around a burst of items the engine moves on `channel` at once: the
  // peripheral's own clock stands still inside (a burst takes far less
  // than one of its character times) and catches up at the end. At the
  // start the peripheral may move the burst itself with udma_push/
  // udma_pull (plain memory on the other side: one copy, not an item at a
  // time); the engine then moves what is still requested.
  virtual void dma_burst_begin(uint32_t channel) { (void)channel; }
  virtual void dma_burst_end(uint32_t channel) { (void)channel; }
};

// Connects `channel`'s request line to `requester` (a peripheral model).
void udma_connect(uint32_t channel, DmaRequester* requester);

// The peripheral's request on `channel` may have become active: the engine
// moves items while it stays active, and finishes the channel when its count
// is done.
void udma_request(uint32_t channel);

// Items still to move on an enabled channel (0 when idle).
uint32_t udma_remaining(uint32_t channel);

// Bulk moves on a peripheral-paced channel of 8-bit items, for a peripheral
// that has many items at once (a UART catching up with its line): exactly
// what `n` single requests would move, without a bus access per item. push
// hands items from the peripheral to memory, pull takes items from memory
// for the peripheral. Returns the items moved (at most the channel's
// remaining count); the channel finishes, with its done interrupt, when the
// count is done. 0 when the channel cannot move items now, or its memory
// side is not 8-bit (the caller then uses udma_request).
size_t udma_push(uint32_t channel, const uint8_t* data, size_t n);
size_t udma_pull(uint32_t channel, uint8_t* out, size_t n);

}  // namespace sim::soc
