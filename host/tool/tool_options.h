// velkor-host's command line: global options (where the device is, how to
// start it, which control string), the command, and each command's options.
// Pure parsing with the help texts; nothing here touches the system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint.h"
#include "link_frame.h"

namespace velkor::host::tool {

struct ToolOptions {
  std::optional<Endpoint> link;  // --link
  std::optional<Endpoint> board; // --board (with --link): where to pull the reset line
  bool no_reset = false;         // --no-reset (with --link): attach to the running firmware
  bool spawn = false;            // --spawn
  std::optional<std::string> state_dir;  // --state-dir (with --spawn)
  std::optional<std::string> sim_log;    // --sim-log (with --spawn); "-" is our standard error
  std::optional<std::string> sim_path;   // --sim (with --spawn): velkor-sim to start
  std::vector<std::string> sim_args;     // after "--" (with --spawn)
  std::optional<std::string> commit;     // --commit
  std::string command;
  std::vector<std::string> command_args;
};

// The outcome of parsing: run, print help (to standard output, exit 0), or a
// usage error (to standard error with the help, exit 2).
template <typename T>
struct Parsed {
  enum class Action { kRun, kHelp, kError };
  Action action = Action::kRun;
  T options;
  std::string text;  // kHelp: the help; kError: the error message
};

// A parse that failed with `message` (a usage error).
template <typename T>
Parsed<T> parse_error(std::string message) {
  Parsed<T> p;
  p.action = Parsed<T>::Action::kError;
  p.text = std::move(message);
  return p;
}

// What a parse asks of the caller besides running: the help printed on
// standard output (exit 0) or the usage error on standard error (exit 2),
// as `velkor-host[ COMMAND]: message`. nullopt: go on and run.
template <typename T>
std::optional<int> parse_outcome(const Parsed<T>& parsed, std::string_view command = {});
std::optional<int> parse_outcome_text(bool help, bool error, const std::string& text, std::string_view command);

template <typename T>
std::optional<int> parse_outcome(const Parsed<T>& parsed, std::string_view command) {
  return parse_outcome_text(parsed.action == Parsed<T>::Action::kHelp, parsed.action == Parsed<T>::Action::kError,
                            parsed.text, command);
}

// `args` are the arguments after the program name.
Parsed<ToolOptions> parse_tool_options(std::span<const std::string> args);

struct MonitorOptions {
  std::vector<Channel> open;  // --open N,...
  std::optional<std::string> pcap;  // --pcap FILE, "-" for standard output
};

Parsed<MonitorOptions> parse_monitor_options(std::span<const std::string> args);

// Help texts. The tool's lists the commands of commands.h.
std::string tool_usage();
extern const char* const kMonitorUsage;

// The commands velkor-host knows (commands.h).
bool is_command(std::string_view word);

}  // namespace velkor::host::tool
