// The monitor command's output: one line per received frame.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "link_frame.h"
#include "session.h"

namespace velkor::host::tool {

// "<seconds since the link began> <channel> <size> bytes[ <meta>]", e.g.
// "    12.345  Cli              3 bytes" or
// "     0.004  meta             2 bytes  ChannelReady Cli". The frame has
// passed the engine's checks; anything else is still shown without reading
// past the frame.
std::string format_frame_line(std::chrono::milliseconds since_start, const IntercomFrame& frame);

// velkor-host monitor [--open CHANNEL,...]
int monitor_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
