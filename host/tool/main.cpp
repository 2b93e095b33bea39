// velkor-host: the host side of the co-processor's link on the command line.
// Messages of our own go to standard error; a command's output to standard
// output.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "monitor.h"
#include "sim_process.h"
#include "socket_link.h"
#include "tool_options.h"
#include "version.h"

using namespace velkor::host;
using namespace velkor::host::tool;

namespace {

// The device gets this long after we connect to power on and begin the
// handshake (velkor-sim --wait-for-host boots only then); the handshake's own
// 2000 ms budget follows.
constexpr milliseconds kBootAllowance{10000};

volatile sig_atomic_t g_stop_requested = 0;
std::atomic<SocketLink*> g_link{nullptr};

void on_stop_signal(int) {
  g_stop_requested = 1;
  if (SocketLink* link = g_link.load()) link->request_stop();
}

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

template <typename T>
bool handle_parse(const Parsed<T>& parsed, int& exit_status) {
  using Action = typename Parsed<T>::Action;
  if (parsed.action == Action::kHelp) {
    fputs(parsed.text.c_str(), stdout);
    exit_status = 0;
    return true;
  }
  if (parsed.action == Action::kError) {
    fprintf(stderr, "velkor-host: %s\n(velkor-host --help tells the usage)\n", parsed.text.c_str());
    exit_status = 2;
    return true;
  }
  return false;
}

// Sets the link up: connects to --link, or starts velkor-sim for --spawn.
UniqueFd open_link(const ToolOptions& options, SimProcess& sim) {
  if (options.link) {
    Connection c = connect_endpoint(*options.link);
    if (!c.socket) fprintf(stderr, "velkor-host: %s (is velkor-sim running with this --link?)\n", c.error.c_str());
    return std::move(c.socket);
  }
  SimSpawn spawn;
  spawn.sim_path = options.sim_path ? *options.sim_path : default_sim_path();
  spawn.state_dir = options.state_dir;
  spawn.log_file = options.sim_log;
  spawn.extra_args = options.sim_args;
  std::string error;
  UniqueFd fd = sim.start(spawn, error, [] { return g_stop_requested != 0; });
  if (!fd) fprintf(stderr, "velkor-host: %s\n", error.c_str());
  return fd;
}

void report_fault(const LinkFault& fault) {
  fprintf(stderr, "velkor-host: link fault: %s\n", fault.message.c_str());
  if (!fault.detail.empty()) fprintf(stderr, "%s%s", fault.detail.c_str(), fault.detail.back() == '\n' ? "" : "\n");
}

int run_monitor(UniqueFd socket, const std::string& control, const MonitorOptions& monitor) {
  LinkEngine::Options options{control};
  options.boot_allowance = kBootAllowance;
  SocketLink* self = nullptr;
  LinkEngine::Handlers handlers;
  handlers.synchronised = [&] {
    fprintf(stderr, "velkor-host: synchronised with the device (commit %s)\n", control.c_str());
  };
  handlers.frame = [&](const IntercomFrame& frame) {
    printf("%s\n", format_frame_line(self->engine().now(), frame).c_str());
    fflush(stdout);
  };
  handlers.fault = report_fault;
  SocketLink link(std::move(socket), options, handlers);
  self = &link;
  for (Channel channel : monitor.open) link.engine().open_channel(channel);
  g_link.store(&link);
  if (g_stop_requested) link.request_stop();  // a signal that came before the store
  SocketLink::Outcome outcome = link.run_until(nullptr);
  g_link.store(nullptr);
  switch (outcome) {
    case SocketLink::Outcome::kStopRequested:
      return 0;
    case SocketLink::Outcome::kFault:
      return 1;  // reported by the fault handler
    case SocketLink::Outcome::kClosed:
      fprintf(stderr, "velkor-host: %s\n", link.error().c_str());
      return 1;
    default:
      fprintf(stderr, "velkor-host: %s\n", link.error().c_str());
      return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  Parsed<ToolOptions> tool = parse_tool_options(args);
  if (handle_parse(tool, status)) return status;
  Parsed<MonitorOptions> monitor = parse_monitor_options(tool.options.command_args);
  if (handle_parse(monitor, status)) return status;

  install_signal_handlers();
  const std::string control = tool.options.commit ? *tool.options.commit : version_get_githash(nullptr);
  SimProcess sim;  // stops the simulator on every return below
  UniqueFd socket = open_link(tool.options, sim);
  if (!socket) return g_stop_requested ? 0 : 1;
  status = run_monitor(std::move(socket), control, monitor.options);
  if (tool.options.spawn) {
    std::string how = sim.stop();
    if (status != 0 && !how.empty()) fprintf(stderr, "velkor-host: velkor-sim %s\n", how.c_str());
  }
  return status;
}
