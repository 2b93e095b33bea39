// velkor-host's command-line commands: `exec` runs lines on the device's
// command line and prints what it answers; `shell` bridges the person's
// terminal to it in raw mode.
#pragma once

#include <span>
#include <string>

#include "session.h"

namespace velkor::host::tool {

int exec_main(Session& session, std::span<const std::string> args);
int shell_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
