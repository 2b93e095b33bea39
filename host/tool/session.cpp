#include "session.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "board_reset.h"
#include "commands.h"
#include "daemon_client.h"
#include "version.h"

namespace velkor::host::tool {
namespace {

// The device gets this long after we connect to power on and begin the
// handshake (velkor-sim --wait-for-host boots only then); the handshake's own
// 2000 ms budget follows.
constexpr milliseconds kBootAllowance{10000};
// How long a reset may take until the firmware before it is gone.
constexpr milliseconds kResetLimit{10000};
// How long a host that has just left may still be seen on the link.
constexpr milliseconds kLeaveSettle{5000};

volatile sig_atomic_t g_stop_requested = 0;
std::atomic<HostLink*> g_link{nullptr};

void on_stop_signal(int) {
  g_stop_requested = 1;
  if (HostLink* link = g_link.load()) link->request_stop();
}

}  // namespace

Session::Session(const ToolOptions& options)
    : options_(options), control_(options.commit ? *options.commit : version_get_githash(nullptr)) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

Session::~Session() { g_link.store(nullptr); }

bool Session::stop_requested() const { return g_stop_requested != 0; }

namespace {

// How the daemon knows this client in its log and in refusals:
// "input watch (pid 1234)".
std::string client_name(const ToolOptions& options) {
  std::string name = options.command;
  if (!options.command_args.empty() && !options.command_args[0].starts_with("-") &&
      options.command_args[0].size() < 24)
    name += " " + options.command_args[0];
  return name + " (pid " + std::to_string(::getpid()) + ")";
}

}  // namespace

HostLink* Session::open(LinkEngine::Handlers handlers) {
  if (options_.link) {
    if (UniqueFd daemon = connect_daemon(control_socket_for(*options_.link))) {
      link_ = std::make_unique<DaemonLink>(std::move(daemon), client_name(options_), std::move(handlers));
      g_link.store(link_.get());
      if (g_stop_requested) link_->request_stop();
      return link_.get();
    }
  }
  return open_own(std::move(handlers));
}

SocketLink* Session::open_own(LinkEngine::Handlers handlers) {
  UniqueFd socket;
  if (options_.link) {
    std::optional<Endpoint> board = options_.board;
    if (!board && !options_.no_reset) {
      board = board_beside(*options_.link);
      // A device without board control beside its link (not velkor-sim) has
      // no reset line we can reach.
      if (board && ::access(board->path.c_str(), F_OK) != 0) board.reset();
      if (!board)
        fprintf(stderr, "velkor-host: no board control known for %s (--board): attaching without a reset\n",
                options_.link->to_string().c_str());
    }
    socket = attach(*options_.link, board, !options_.no_reset);
  } else {
    SimSpawn spawn;
    spawn.sim_path = options_.sim_path ? *options_.sim_path : default_sim_path();
    spawn.state_dir = options_.state_dir;
    if (options_.sim_log && *options_.sim_log != "-") spawn.log_file = options_.sim_log;
    const Command* command = find_command(options_.command);
    spawn.log_in_state_dir = !options_.sim_log && command && command->interactive;
    // An interactive command owns the terminal: the simulator's own
    // messages (stack warnings, socket notes) join its log file.
    spawn.messages_to_log = command && command->interactive && (spawn.log_file || spawn.log_in_state_dir);
    spawn.extra_args = options_.sim_args;
    std::string error;
    socket = sim_.start(spawn, error, [] { return g_stop_requested != 0; });
    if (!socket && !g_stop_requested) fprintf(stderr, "velkor-host: %s\n", error.c_str());
  }
  if (!socket) return nullptr;
  return start_link(std::move(socket), std::move(handlers));
}

SocketLink* Session::reopen(LinkEngine::Handlers handlers) {
  g_link.store(nullptr);
  link_.reset();
  std::optional<Endpoint> link = link_endpoint();
  if (!link) return nullptr;
  std::optional<Endpoint> board = options_.board ? options_.board : board_beside(*link);
  if (!board) {
    fprintf(stderr, "velkor-host: no board control known for %s (--board): cannot reset the device\n",
            link->to_string().c_str());
    return nullptr;
  }
  UniqueFd socket = attach(*link, board, true);
  if (!socket) return nullptr;
  return start_link(std::move(socket), std::move(handlers));
}

std::optional<Endpoint> Session::link_endpoint() const {
  if (options_.link) return options_.link;
  if (sim_.directory().empty()) return std::nullopt;
  return parse_endpoint("unix:" + sim_.directory() + "/link.sock").endpoint;
}

SocketLink* Session::start_link(UniqueFd socket, LinkEngine::Handlers handlers) {
  LinkEngine::Options engine{control_};
  engine.boot_allowance = kBootAllowance;
  auto link = std::make_unique<SocketLink>(std::move(socket), engine, std::move(handlers));
  SocketLink* own = link.get();
  link_ = std::move(link);
  g_link.store(own);
  if (g_stop_requested) own->request_stop();  // a signal that came before the store
  return own;
}

// Connects to a running device's link and, when `reset`, pulls its reset
// line first thing, so the firmware synchronises afresh whatever the last
// session left behind.
UniqueFd Session::attach(const Endpoint& link, std::optional<Endpoint> board, bool reset) {
  if (board) {
    std::string busy = other_host_on_link(*board, kLeaveSettle);
    if (!busy.empty()) {
      fprintf(stderr, "velkor-host: %s\n", busy.c_str());
      return {};
    }
  }
  Connection c = connect_endpoint(link);
  if (!c.socket) {
    fprintf(stderr, "velkor-host: %s (is velkor-sim running with this --link?)\n", c.error.c_str());
    return {};
  }
  if (!board || !reset) return std::move(c.socket);
  std::string error = pulse_reset(*board, kResetLimit);
  if (!error.empty()) {
    fprintf(stderr, "velkor-host: %s\n", error.c_str());
    return {};
  }
  // What the firmware before the reset had sent is not part of the new
  // start-up.
  drop_pending_input(c.socket.get());
  return std::move(c.socket);
}

int Session::finish(int status) {
  g_link.store(nullptr);
  link_.reset();
  if (options_.spawn) {
    std::string how = sim_.stop();
    if (status != 0 && !how.empty()) fprintf(stderr, "velkor-host: velkor-sim %s\n", how.c_str());
  }
  return status;
}

void Session::report_fault(const LinkFault& fault) {
  fprintf(stderr, "velkor-host: link fault: %s\n", fault.message.c_str());
  if (!fault.detail.empty()) fprintf(stderr, "%s%s", fault.detail.c_str(), fault.detail.back() == '\n' ? "" : "\n");
}

int Session::status_of(HostLink::Outcome outcome) const {
  switch (outcome) {
    case HostLink::Outcome::kStopRequested: return 0;
    case HostLink::Outcome::kFault: return 1;  // reported by the fault handler
    default:
      fprintf(stderr, "velkor-host: %s\n", link_ && !link_->error().empty() ? link_->error().c_str()
                                                                           : std::string(to_string(outcome)).c_str());
      return 1;
  }
}

}  // namespace velkor::host::tool
