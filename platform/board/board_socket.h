// The board-control socket: serves the line protocol of board_control.h on
// a local endpoint, one reply per line, to any number of clients at once.
//
// Simulator code: start() before the firmware boots, stop() at the end.
#pragma once

#include <string>

#include "endpoint.h"

namespace sim::board {

bool board_socket_start(const Endpoint& endpoint, std::string* error);
void board_socket_stop();

}  // namespace sim::board
