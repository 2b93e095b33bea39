// The board-control socket: serves the line protocol of board_control.h on
// a local endpoint, one reply per line, to any number of clients at once.
//
// Simulator code: start() before the firmware boots, stop() at the end.
#pragma once

#include <string>

#include "endpoint.h"

namespace sim::board {

// Listens on `endpoint`; with `inherited_fd` >= 0 serves that socket, already
// listening on `endpoint` (handed over across a reset of the simulator).
bool board_socket_start(const Endpoint& endpoint, std::string* error, int inherited_fd = -1);
void board_socket_stop();
// The listening socket (for the hand-over), or -1.
int board_socket_listen_fd();

}  // namespace sim::board
