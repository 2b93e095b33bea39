// The host-link wires of the board: USART0's TX, RX, RTS and CTS lead to a
// host program on a local socket. Bytes the firmware transmits reach the
// socket in order; bytes the host writes reach USART0's receiver at the
// line rate, and while the receive FIFO is full we stop reading the socket,
// so the host is held off and nothing is lost.
//
// The firmware's CTS (the host's RTS) is asserted while a host is connected,
// has not deasserted its RTS (board-control `rts off`), and keeps taking our
// bytes (a host that lets 64 KiB pile up unread has stopped its receiver).
// One host at a time; a second connection gets one line saying so and is
// closed at once. A hang-up is noticed even while the host is held off.
//
// Simulator code: start() before the firmware boots, stop() at the end.
#pragma once

#include <string>

#include "endpoint.h"

namespace sim::board {

// Bytes the host may leave unread before its receiver counts as stopped.
constexpr size_t kHostLinkMaxBacklog = 64 * 1024;

// Listens on `endpoint` and wires USART0 to it. Returns false with `error`.
// With inherited fds (handed over across a reset of the simulator) it serves
// that listening socket, and that host stays connected.
bool host_link_start(const Endpoint& endpoint, std::string* error, int inherited_listen_fd = -1,
                     int inherited_peer_fd = -1);
// Stops the threads and closes the sockets; never waits on the host.
void host_link_stop();
// The listening socket and the connected host's socket (-1 if none), for the
// hand-over across a reset.
int host_link_listen_fd();
int host_link_peer_fd();
// For the hand-over itself: stops accepting hosts (one that connects now
// waits in the listening socket's queue, which is handed over too) and
// returns the connected host's socket, so no host can be accepted between
// this and the new start and then lost with this process.
int host_link_hand_over_peer_fd();
// The hand-over failed: hosts are accepted again.
void host_link_resume_accepting();

// Blocks until a host has connected (for power-on held until the host is
// there). Returns false if the link was stopped first.
bool host_link_wait_for_host();

// The host's RTS line (asserted by default while connected).
void host_link_set_host_rts(bool asserted);
bool host_link_host_connected();

// Adds the board-control commands `rts on|off` and `link`.
void install_host_link_commands();

}  // namespace sim::board
