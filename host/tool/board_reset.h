// The device's reset line as velkor-host pulls it: through velkor-sim's
// board-control socket (`reset`), before synchronising with a device that is
// already running. Main thread only; each call blocks until done or its
// time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "endpoint.h"

namespace velkor::host::tool {

// The board-control endpoint velkor-sim opens beside a `unix:DIR/link.sock`
// link by default (`unix:DIR/board.sock`); nullopt for any other link.
std::optional<Endpoint> board_beside(const Endpoint& link);

// Whether another host is on the device's link, as board control tells it
// (`link`). Waits up to `settle` for a host that has just left to be
// noticed. Empty when no host is there; otherwise the reason to refuse.
std::string other_host_on_link(const Endpoint& board, std::chrono::milliseconds settle);

// Pulls the reset line and waits until the firmware that ran before is gone
// (velkor-sim closes board control as it starts again). Empty on success,
// else one line saying what went wrong.
std::string pulse_reset(const Endpoint& board, std::chrono::milliseconds limit);

// Reads and drops whatever `socket` holds now (what the device sent before
// its reset). Returns the number of bytes dropped.
size_t drop_pending_input(int socket);

}  // namespace velkor::host::tool
