// velkor-host up / down: one long-running host process owns the device's
// link (synchronises, announces the channels its clients open, sends the
// heartbeats, resets and resynchronises after a fault) and serves the other
// velkor-host commands on a unix control socket (daemon_protocol.h); `down`
// asks it to end. Who may use which channel is in daemon_channels.h. Main
// thread only.
#pragma once

#include <span>
#include <string>

#include "session.h"

namespace velkor::host::tool {

int up_main(Session& session, std::span<const std::string> args);
int down_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
