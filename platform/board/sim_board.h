// The whole simulated board in one call: the board's wiring between its
// models (the host link's CTS on the CTS pad, buttons and switch on their
// pins...) and its board-control commands. The simulator and end-to-end
// style tests call build() once before the firmware boots.
#pragma once

namespace sim::board {

void build();

}  // namespace sim::board
