// The board's model of the three UARTs (see uart.h for what firmware sees):
// FIFOs, the line paced at the programmed baud rate, automatic RTS/CTS flow
// control, DMA request lines, and what is wired to each port's pins.
//
// The transmitter moves one byte per character time (10 bits at the
// programmed rate) while it may send: always without flow control, only
// while CTS is asserted with it. The receiver takes one byte per character
// time from its peer while there is data and our RTS lets it send. RTS
// reads deasserted until the firmware sets it (MCR: RTS with automatic flow
// control, or RTS alone), so a peer that watches it (the host) waits with
// its first bytes until the port is set up. With automatic flow control
// RTS drops while the FIFO is full (nothing is lost); without it a byte
// that finds the FIFO full is lost and flagged as an overrun.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sim::soc {

enum class UartPort { kUsart0 = 0, kUart1 = 1, kUlpUart = 2 };

// What a port's wires lead to. Called with the CPU held.
class UartLine {
 public:
  virtual ~UartLine() = default;
  // Bytes that left our transmitter, in order.
  virtual void on_transmit(const uint8_t* data, size_t size) = 0;
  // The peer's RTS as our CTS input: may our transmitter send now?
  virtual bool clear_to_send() = 0;
  // Whether the peer's CTS input is wired to our RTS, so that it sends only
  // while we assert it (the host does). False for a bare wire.
  virtual bool peer_watches_rts() { return true; }
  // Our receiver took the peer's side from over half full to half or less:
  // a peer that was held off may send again. Called from the CPU with the
  // port's lock held, so it only wakes whoever feeds the peer's side.
  virtual void on_peer_room() {}
};

// Wires `line` to `port` (before the firmware boots). Without a line the
// port's output is lost and its CTS reads deasserted.
void uart_attach_line(UartPort port, UartLine* line);

// The peer puts bytes on its transmit side; they reach our receiver at the
// line rate. Returns how many were taken: the peer's side holds at most
// kUartPeerBuffer bytes not yet received, so a caller that gets a short
// count waits for room (this is where our RTS holds the peer off). Any host
// thread; the port catches up through a model event (only when the bytes
// land on an empty buffer: otherwise a catch-up is already on its way).
constexpr size_t kUartPeerBuffer = 4096;
size_t uart_peer_send(UartPort port, const uint8_t* data, size_t size);
// Blocks a host thread (not a task) until at least half of the peer's side
// is free, or `max_wait_ms` passed (a reader that refills in big chunks is
// woken once per half buffer, not per byte). Returns the room.
size_t uart_peer_wait_for_room(UartPort port, int max_wait_ms);
// Bytes the peer has sent that our receiver has not taken yet.
size_t uart_peer_pending(UartPort port);
// The line's state changed (CTS, the line's own backlog): the port catches
// up through a model event. Any host thread.
void uart_line_changed(UartPort port);

// The programmed rate in baud (0 while the divisor is 0), for tests.
uint32_t uart_baud_rate(UartPort port);

}  // namespace sim::soc
