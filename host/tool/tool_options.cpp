/*
 * Turns velkor-host's arguments into an options struct wrapped in a Parsed, which says whether to
 * run, print help or report an error. parse_tool_options reads global options up to the first word
 * that is not one, takes that word as the command and hands the rest on unread for the command's
 * own parser, such as parse_monitor_options. Both parsers return at the first problem they meet.
 * parse_outcome_text then turns help or an error into output and an exit status. The help, the
 * unknown-command message and the end of the simulator's options all draw on the command table of
 * commands.h.
 */
#include "tool_options.h"

#include <cstdio>

#include "commands.h"

namespace velkor::host::tool {

// Not printable as it stands: tool_usage() puts the command list in place of the %COMMANDS%
// marker.
const char* const kToolUsage =
    "usage: velkor-host [--link ENDPOINT [--board ENDPOINT] [--no-reset]\n"
    "                    | --spawn [--state-dir DIR] [--sim-log FILE|-] [--sim PATH]\n"
    "                      [-- SIM-OPTIONS... [--]]] [--commit HASH] COMMAND [ARGS]\n"
    "\n"
    "The host side of the co-processor's link: synchronises with the device\n"
    "(presence and commit hash), then exchanges frames on its channels.\n"
    "\n"
    "where the device is (one of):\n"
    "  --link ENDPOINT    a running velkor-sim's link: unix:PATH or\n"
    "                     tcp:127.0.0.1:PORT (loopback addresses only); the\n"
    "                     device is reset first (as the host MCU holds its reset\n"
    "                     line), so it synchronises afresh; when `velkor-host\n"
    "                     up` owns this link, the command attaches to it\n"
    "                     instead (see up --help)\n"
    "    --board ENDPOINT the simulator's board control, where the reset line\n"
    "                     is pulled (default: board.sock beside a unix:DIR/link.sock;\n"
    "                     without one the device is not reset)\n"
    "    --no-reset       attach to the running firmware without a reset (it\n"
    "                     must be waiting for synchronisation)\n"
    "  --spawn            start velkor-sim (from beside velkor-host) for this\n"
    "                     session and stop it at the end\n"
    "    --state-dir DIR  the simulator's state directory (default: a fresh one\n"
    "                     for this session, removed at the end)\n"
    "    --sim-log FILE   write the simulator's log there; '-' is standard error\n"
    "                     (default: standard error, but a file in the state\n"
    "                     directory for the interactive shell)\n"
    "    --sim PATH       start this velkor-sim instead\n"
    "    -- SIM-OPTIONS   further velkor-sim options, up to a closing \"--\" or\n"
    "                     the first word that is a velkor-host command\n"
    "other options:\n"
    "  --commit HASH      the control string to synchronise with (default: this\n"
    "                     build's commit hash)\n"
    "  --help             show this text\n"
    "\n"
    "commands (COMMAND --help tells more):\n"
    "%COMMANDS%"
    "\n"
    "exit status: 0 success or stopped by SIGINT/SIGTERM, 1 link or start-up\n"
    "failure, 2 bad command line\n";

const char* const kMonitorUsage =
    "usage: velkor-host [global options] monitor [--open CHANNEL,...] [--pcap FILE|-]\n"
    "\n"
    "Synchronises, then prints one line per frame received: seconds since the\n"
    "link began, channel, payload size, and for meta frames what they say.\n"
    "Link faults are reported on standard error and end the command with\n"
    "status 1; SIGINT or SIGTERM end it with status 0.\n"
    "\n"
    "options:\n"
    "  --open CHANNEL,... announce these channels as open on our side, so the\n"
    "                     device's services send on them; a channel is its\n"
    "                     number (0-10) or name: Input, Wifi, WifiData,\n"
    "                     StatusLights, Cli, Ble, CryptoBackup, TlsCrypto,\n"
    "                     Matter, SlInfo, Debug (default: none)\n"
    "  --pcap FILE        also write both directions of the link, handshake\n"
    "                     and every frame, to FILE as a pcap capture for\n"
    "                     Wireshark (tools/wireshark/velkor.lua decodes it);\n"
    "                     - writes it to standard output (the frame lines then\n"
    "                     go to standard error), for wireshark -k -i - or\n"
    "                     tshark -i -\n"
    "  --help             show this text\n";

namespace {

// The options in the result are default ones, so whatever was parsed before --help is dropped.
template <typename T>
Parsed<T> help(std::string text) {
  Parsed<T> p;
  p.action = Parsed<T>::Action::kHelp;
  p.text = std::move(text);
  return p;
}

// Accepts 1 to 40 characters from '!' to '~'. Space, control characters and DEL fail, and so do
// bytes above 0x7F: as a signed char they are negative and fall under the first test, as an
// unsigned one under the second.
bool valid_commit(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

std::optional<int> parse_outcome_text(bool help, bool error, const std::string& text, std::string_view command) {
  if (help) {
    fputs(text.c_str(), stdout);
    return 0;
  }
  if (!error) return std::nullopt;
  std::string who = command.empty() ? "velkor-host" : "velkor-host " + std::string(command);
  // The first line names only velkor-host, so a command's parser puts its own name into the
  // message, as in "monitor: --pcap given twice". The command shows in the second line,
  // "(velkor-host monitor --help tells the usage)".
  fprintf(stderr, "velkor-host: %s\n(%s --help tells the usage)\n", text.c_str(), who.c_str());
  return 2;
}

bool is_command(std::string_view word) { return find_command(word) != nullptr; }

std::string tool_usage() {
  std::string list;
  for (const Command& c : commands()) {
    std::string left = "  " + std::string(c.name);
    // Summaries start at column 21: "  monitor" is 9 characters and gets 12 spaces. A name longer
    // than 18 characters pushes its summary right but keeps one space before it.
    left.resize(std::max<size_t>(left.size() + 1, 21), ' ');
    list += left + std::string(c.summary) + "\n";
  }
  std::string text = kToolUsage;
  // 10 is the length of the marker. Without the marker in the text, find gives npos and replace
  // throws std::out_of_range.
  text.replace(text.find("%COMMANDS%"), 10, list);
  return text;
}

std::string command_names() {
  std::string names;
  for (const Command& c : commands()) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

Parsed<ToolOptions> parse_tool_options(std::span<const std::string> args) {
  Parsed<ToolOptions> result;
  ToolOptions& o = result.options;
  bool spawn_only_option = false;  // the first option that needs --spawn, for the message
  std::string spawn_only_name;
  size_t i = 0;
  // Takes the next argument as the option's value and moves i onto it, so the loop's own ++i steps
  // past it. The value is taken whatever it looks like, even with a leading dash. At the end of
  // the arguments i stays put.
  auto value = [&]() -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    // A reference to the option itself: it still names the option after value() has moved i on,
    // which the messages and the choice of field below rely on.
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return help<ToolOptions>(tool_usage());
    if (!arg.starts_with("-")) break;  // the command
    if (arg == "--link") {
      auto v = value();
      if (!v) return parse_error<ToolOptions>("--link needs an endpoint (unix:PATH or tcp:127.0.0.1:PORT)");
      if (o.link) return parse_error<ToolOptions>("--link given twice");
      EndpointParse parsed = parse_endpoint(*v);
      if (!parsed.endpoint) return parse_error<ToolOptions>("--link: " + parsed.error);
      o.link = parsed.endpoint;
    } else if (arg == "--board") {
      auto v = value();
      if (!v) return parse_error<ToolOptions>("--board needs an endpoint (unix:PATH or tcp:127.0.0.1:PORT)");
      EndpointParse parsed = parse_endpoint(*v);
      if (!parsed.endpoint) return parse_error<ToolOptions>("--board: " + parsed.error);
      o.board = parsed.endpoint;
    } else if (arg == "--no-reset") {
      o.no_reset = true;
    } else if (arg == "--spawn") {
      o.spawn = true;
    } else if (arg == "--state-dir" || arg == "--sim-log" || arg == "--sim" || arg == "--commit") {
      auto v = value();
      // An empty string counts as missing, as when a quoted shell variable is unset.
      if (!v || v->empty()) return parse_error<ToolOptions>(arg + " needs a value");
      // --commit suits both --link and --spawn, so it leaves before the spawn-only mark is set.
      if (arg == "--commit") {
        if (!valid_commit(*v))
          return parse_error<ToolOptions>("--commit takes the commit hash the device was built from (1-40 printable "
                                    "characters, usually 8 hexadecimal digits), not '" + *v + "'");
        o.commit = *v;
        continue;
      }
      // Only the first such option is kept: with --state-dir and then --sim-log but no --spawn,
      // the error names --state-dir.
      if (!spawn_only_option) spawn_only_name = arg;
      spawn_only_option = true;
      (arg == "--state-dir" ? o.state_dir : arg == "--sim-log" ? o.sim_log : o.sim_path) = *v;
    } else if (arg == "--") {
      if (!spawn_only_option) spawn_only_name = "--";
      spawn_only_option = true;
      // Shares i with the outer loop. On a closing "--" i rests there and the outer ++i moves past
      // it, so more global options may follow.
      for (++i; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (is_command(args[i])) {
          // For "-- --clock real monitor" this puts i back on "real", and the outer ++i lands on
          // "monitor" again, where the loop ends. A simulator option's value that equals a command
          // name therefore needs the command table's word kept out of it, or it ends the list
          // here.
          --i;  // the command: left to the outer loop
          break;
        }
        o.sim_args.push_back(args[i]);
      }
    } else {
      return parse_error<ToolOptions>("unknown option '" + arg + "'");
    }
  }
  // The combinations are checked after the whole line is read, so the order of the options does
  // not matter.
  if (o.link && o.spawn) return parse_error<ToolOptions>("--link and --spawn exclude each other");
  if (!o.link && (o.board || o.no_reset)) return parse_error<ToolOptions>(std::string(o.board ? "--board" : "--no-reset") + " goes with --link");
  if (o.board && o.no_reset) return parse_error<ToolOptions>("--board and --no-reset exclude each other");
  if (!o.spawn && spawn_only_option) return parse_error<ToolOptions>(spawn_only_name + " goes with --spawn");
  // Uses >= because i can be one past the size: when the simulator's options run to the end, the
  // inner loop leaves i at the size and the outer ++i adds one.
  if (i >= args.size()) return parse_error<ToolOptions>("no command given");
  o.command = args[i];
  if (!is_command(o.command)) return parse_error<ToolOptions>("unknown command '" + o.command + "' (commands: " + command_names() + ")");
  o.command_args.assign(args.begin() + std::ptrdiff_t(i) + 1, args.end());
  // A command's own --help needs no device.
  bool wants_help = false;
  // Looks for help anywhere among the command's arguments, only to waive the device. The result is
  // still kRun, possibly with neither link nor spawn set, so the command's own parser has to run
  // before either is used.
  for (const std::string& a : o.command_args) wants_help = wants_help || a == "--help" || a == "-h";
  if (!o.link && !o.spawn && !wants_help)
    return parse_error<ToolOptions>("say where the device is: --link ENDPOINT or --spawn");
  return result;
}

Parsed<MonitorOptions> parse_monitor_options(std::span<const std::string> args) {
  Parsed<MonitorOptions> result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return help<MonitorOptions>(kMonitorUsage);
    if (arg == "--pcap") {
      if (i + 1 >= args.size() || args[i + 1].empty())
        return parse_error<MonitorOptions>("monitor: --pcap needs a file (or - for standard output)");
      if (result.options.pcap) return parse_error<MonitorOptions>("monitor: --pcap given twice");
      result.options.pcap = args[++i];
      continue;
    }
    if (arg != "--open") return parse_error<MonitorOptions>("monitor: unknown argument '" + arg + "'");
    if (i + 1 >= args.size()) return parse_error<MonitorOptions>("monitor: --open needs a list of channels");
    // A view into args, cut shorter item by item without copying.
    std::string_view list = args[++i];
    // Ends after the item without a comma rather than on an empty list, so that "4," yields "4"
    // and then an empty item, which is refused.
    while (true) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      auto channel = parse_channel(item);
      if (!channel)
        return parse_error<MonitorOptions>("monitor: '" + std::string(item) +
                                     "' is not a channel (0-10, or a name such as Cli or Matter)");
      // Channels add up over repeated --open options, in the order given and with duplicates kept.
      result.options.open.push_back(*channel);
      if (comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
  }
  return result;
}

}  // namespace velkor::host::tool
