// velkor-host's commands: one row per command. A command parses its own
// arguments (its --help needs no device), then works inside the session.
// To add one: write `int NAME_main(Session&, std::span<const std::string>)`
// in a file of its own and add its row to kCommands (commands.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "session.h"

namespace velkor::host::tool {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for velkor-host --help
  // Returns the exit status: 0 success (or stopped by a signal), 1 link or
  // device failure, 2 bad command line.
  int (*main)(Session& session, std::span<const std::string> args);
  // Takes over the terminal: a spawned simulator's log goes to a file then.
  bool interactive = false;
};

std::span<const Command> commands();
const Command* find_command(std::string_view name);

// Prints a command's usage error the way every command does; returns 2.
int command_usage_error(std::string_view command, const std::string& message);

}  // namespace velkor::host::tool
