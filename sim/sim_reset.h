// The board's reset line, as the host microcontroller pulls it: the firmware
// powers up again from the start. The firmware's global state is one boot
// per process, so velkor-sim models the reset by executing itself again (same
// pid, same command line): the state directory's lock, the host link's and
// the board control's listening sockets and a connected host's socket are
// handed over to the new image, so the endpoints stay where they were and
// the host stays on the wire. Board-control connections close at the reset.
//
// Simulator code, main thread for remember_command_line(), any host thread
// for pull().
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// What crosses the reset: open file descriptors (-1 for none).
struct ResetHandover {
  int link_listen = -1;
  int link_peer = -1;
  int board_listen = -1;
  int state_lock = -1;
};

// The hidden option that carries the hand-over and its value's form.
inline constexpr std::string_view kResetHandoverOption = "--reset-handover";
std::optional<ResetHandover> parse_reset_handover(std::string_view text);

// Remembers this image's path and command line (without a hand-over option)
// for pull(). Called once at start.
void remember_command_line(int argc, char** argv);

// Pulls the reset line: executes the simulator again with `handover`. Only
// returns when that failed, with the reason.
std::string pull_reset(const ResetHandover& handover);

// In the new image: the handed-over descriptors are not passed on to
// anything this process starts.
void keep_handover_private(const ResetHandover& handover);

}  // namespace sim
