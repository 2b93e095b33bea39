/*
 * Installs the host-link, I/O, nwp and nwp::ble commands on the first build() call; a static flag
 * makes later calls return at once.
 */
#include "sim_board.h"

#include "board_control.h"
#include "board_io.h"
#include "host_link.h"
#include "nwp_ble_sim.h"
#include "nwp_sim.h"

namespace sim::board {

void build() {
  static bool built = false;
  if (built) return;
  built = true;
  install_host_link_commands();
  install_io_commands();
  sim::nwp::install_board_commands();
  sim::nwp::ble::install_board_commands();
}

}  // namespace sim::board
