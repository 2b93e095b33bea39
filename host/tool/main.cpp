// velkor-host: the host side of the co-processor's link on the command line.
// Messages of our own go to standard error; a command's output to standard
// output. The commands are in commands.cpp.
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "session.h"
#include "tool_options.h"

using namespace velkor::host::tool;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Parsed<ToolOptions> tool = parse_tool_options(args);
  if (std::optional<int> status = parse_outcome(tool)) return *status;
  const Command* command = find_command(tool.options.command);
  Session session(tool.options);  // stops a spawned simulator on every return below
  return session.finish(command->main(session, tool.options.command_args));
}
