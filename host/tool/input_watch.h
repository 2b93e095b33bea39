// velkor-host input watch: prints every input event the device sends on
// channel 0 (buttons, switch, encoder) as it arrives, with the time since
// the link began, until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "session.h"

namespace velkor::host::tool {

extern const char* const kInputUsage;

// One line for a channel-0 record received `since_start` after the link
// began: "    12.345  button ok press", "switch apps", "encoder -3"; a record
// that is not 4 bytes, or names an unknown device, button, action or
// position, is shown as such rather than guessed at.
std::string format_input_event(std::chrono::milliseconds since_start, std::span<const uint8_t> record);

int input_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
