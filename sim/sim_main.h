// The simulator's command line and life cycle: parses the options, takes
// the state directory, opens the host-link and board-control sockets,
// boots the firmware and stops everything on SIGINT/SIGTERM or --run-for.
// velkor-sim is this with nothing added; test builds add firmware of their
// own through `after_power_on`, run with the CPU held once the scheduler
// runs (thread starts and other firmware calls are allowed there).
#pragma once

#include <functional>

namespace sim {

int simulator_main(int argc, char** argv, const std::function<void()>& after_power_on = {});

}  // namespace sim
