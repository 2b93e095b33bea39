// The simulator's command line and life cycle, shared by velkor-sim and the
// test builds of it: options, state directory, board sockets, boot, stop.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim_main.h"

#include "board.h"
#include "board_control.h"
#include "board_socket.h"
#include "endpoint.h"
#include "host_link.h"
#include "link_capture_tap.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"
#include "rtos.h"
#include "rtos_sim.h"
#include "sim_board.h"
#include "sim_reset.h"
#include "state_dir.h"
#include "target.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "usage: velkor-sim [options]\n"
    "\n"
    "Boots the co-processor firmware on the simulated board. Standard output\n"
    "is the log UART; the simulator's own messages go to standard error.\n"
    "Endpoints are unix:PATH or tcp:127.0.0.1:PORT.\n"
    "\n"
    "options:\n"
    "  --state-dir DIR       where the board keeps its persistent state and,\n"
    "                        by default, its sockets (default: velkor-state);\n"
    "                        one simulator per directory\n"
    "  --link ENDPOINT       the host link (USART0) socket\n"
    "                        (default: unix:DIR/link.sock)\n"
    "  --board ENDPOINT      the board-control socket (default: unix:DIR/board.sock);\n"
    "                        send 'help' on it for its commands\n"
    "  --wait-for-host       hold power-on until a host has connected to the link\n"
    "  --clock real|virtual  real: ticks follow the host clock (default);\n"
    "                        virtual: time jumps to the next deadline when\n"
    "                        every task waits (needs --run-for)\n"
    "  --run-for MS          stop after MS milliseconds of simulated time\n"
    "                        (default: run until SIGINT or SIGTERM)\n"
    "  --log FILE            write the log UART to FILE instead of standard output\n"
    "  --capture FILE        write both directions of the host link to FILE as a\n"
    "                        pcap capture stamped with simulated time (open it\n"
    "                        with tools/wireshark/velkor.lua)\n"
    "  --world FILE          the simulated world (access points, the air) as JSON\n"
    "                        (default: the built-in world; see the README)\n"
    "  --help                show this text\n";

// The optional fields keep "not given" apart from an empty value; the socket defaults depend on
// state_dir and are therefore worked out after parsing.
struct Options {
  std::string state_dir = "velkor-state";
  std::optional<std::string> link, board, log, capture, world;
  bool wait_for_host = false;
  sim::rtos::ClockMode clock = sim::rtos::ClockMode::kReal;
  std::optional<uint64_t> run_for_ms;
  std::optional<sim::ResetHandover> handover;  // after a board-control reset
};

// For a wrong command line: prints the usage text and exits with 2, while fail() exits with 1 for
// an error met while starting up.
[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "velkor-sim: %s\n%s", message.c_str(), kUsage);
  exit(2);
}

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "velkor-sim: %s\n", message.c_str());
  exit(1);
}

// Twelve digits at most, so the value stays below 10^12 and cannot overflow 64 bits. Empty text,
// signs and spaces are refused; "0" is accepted and stops a real-clock run at once.
std::optional<uint64_t> parse_ms(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// Reads the arguments from left to right; a repeated option replaces the earlier value. Rules that
// involve two options wait until after the loop, so their order does not matter.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the following argument by advancing i. Whatever stands there is taken as the value,
    // even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (arg == "--clock") {
      std::string v = value();
      if (v == "real") o.clock = sim::rtos::ClockMode::kReal;
      else if (v == "virtual") o.clock = sim::rtos::ClockMode::kVirtual;
      else usage_error("unknown clock '" + v + "' (real or virtual)");
    } else if (arg == "--run-for") {
      std::string v = value();
      o.run_for_ms = parse_ms(v);
      if (!o.run_for_ms) usage_error("--run-for takes a number of milliseconds, not '" + v + "'");
    } else if (arg == "--state-dir") {
      o.state_dir = value();
      // An empty directory would turn the default sockets into paths at the file system root, such
      // as /link.sock.
      if (o.state_dir.empty()) usage_error("--state-dir needs a directory");
    } else if (arg == "--link") {
      o.link = value();
    } else if (arg == "--board") {
      o.board = value();
    } else if (arg == "--log") {
      o.log = value();
    } else if (arg == "--capture") {
      o.capture = value();
      if (o.capture->empty()) usage_error("--capture needs a file");
    } else if (arg == "--world") {
      o.world = value();
    } else if (arg == "--wait-for-host") {
      o.wait_for_host = true;
    } else if (arg == sim::kResetHandoverOption) {  // set by the reset itself, not documented
      std::string v = value();
      // The value is four comma-separated descriptors, for instance "5,-1,6,4", in the field order
      // of ResetHandover.
      o.handover = sim::parse_reset_handover(v);
      if (!o.handover) usage_error("bad " + std::string(arg) + " '" + v + "'");
    } else {
      usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (o.clock == sim::rtos::ClockMode::kVirtual && !o.run_for_ms)
    usage_error("--clock virtual needs --run-for (nothing outside drives virtual time)");
  if (o.clock == sim::rtos::ClockMode::kVirtual && o.wait_for_host)
    usage_error("--wait-for-host needs the real clock (a host program lives in real time)");
  return o;
}

// The option name is put in front of the parser's message, so the user can tell which of the two
// endpoints is wrong.
sim::board::Endpoint endpoint_or_die(const std::string& text, const char* option) {
  std::string error;
  auto e = sim::board::parse_endpoint(text, &error);
  if (!e) usage_error(std::string(option) + ": " + error);
  return *e;
}

// The one set used both for blocking the signals and for waiting on them; a signal missing from
// the mask would take its default action instead of reaching the waits.
sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

// Waits for a host while still answering SIGINT/SIGTERM.
bool wait_for_host() {
  sigset_t stop = stop_signals();
  while (!sim::board::host_link_host_connected()) {
    // Polls every 50 ms. A timeout returns -1 and the loop looks at the link again; a positive
    // result is the number of a stop signal, and the caller then gives up the boot.
    timespec ts{0, 50 * 1000000L};
    if (sigtimedwait(&stop, nullptr, &ts) > 0) return false;
  }
  return true;
}

void wait_real_time(std::optional<uint64_t> run_for_ms) {
  sigset_t stop = stop_signals();
  if (!run_for_ms) {
    int sig = 0;
    sigwait(&stop, &sig);
    return;
  }
  // 2250 ms becomes 2 s and 250000000 ns. A stop signal ends the wait early, and both outcomes
  // lead to the same orderly stop.
  timespec ts{time_t(*run_for_ms / 1000), long(*run_for_ms % 1000) * 1000000L};
  sigtimedwait(&stop, nullptr, &ts);
}

// Runs the test build's additions as a call pended to the RTOS timer task,
// so they run in task context and may start firmware threads.
void start_extras(const std::function<void()>& extras) {
  // Static because the pended call runs after this function may have returned, and because a
  // lambda used as a plain function pointer cannot capture anything.
  static std::function<void()> fn;
  fn = extras;
  // The FromISR call expects interrupt context; holding the CPU stands in for that on this host
  // thread.
  sim::rtos::with_cpu([] {
    BaseType_t woken = pdFALSE;
    xTimerPendFunctionCallFromISR([](void*, uint32_t) { fn(); }, nullptr, 0, &woken);
  });
}

// Closes the ways in from outside before ending the capture, then stops the air. Also used when a
// stop signal arrives before the firmware has booted.
void stop_board() {
  sim::board::board_socket_stop();
  sim::board::host_link_stop();
  sim::board::link_capture_stop();
  sim::nwp::stop_air();
}

// The network processor and the nvm3 store from the state directory, in the
// world of --world or the built-in one.
void start_models(const Options& options) {
  std::string error;
  sim::nwp::Config nwp;
  nwp.state_dir = options.state_dir;
  // Without --world nothing is loaded and nwp.world stays as the Config's own initial value. A
  // world at fault ends the start here, before the network processor is configured.
  if (options.world && !sim::world::load_world_file(*options.world, &nwp.world, &error))
    fail("world: " + error);
  if (!sim::nwp::configure(nwp, &error)) fail("network processor: " + error);
  sim::nwp::on_power_cut([] {
    fprintf(stderr, "velkor-sim: the power went during a flash write of the network processor\n");
    board_halt(0);
  });
  sim::nvm3::configure({options.state_dir, 0});
}

// Board control `reset`: after its "ok" reaches the client, the simulator
// executes itself again with the state and the sockets handed over.
void install_reset_command(const sim::StateDir& state) {
  // Points at the StateDir in simulator_main(), which stays in its frame while the firmware runs.
  // Being static, it can be read by the lambdas without a capture, and it is set on the first call
  // alone.
  static const sim::StateDir* dir = &state;
  sim::board::add_command("reset", "", "pull the reset line: the firmware powers up again (state and sockets kept; "
                          "board-control connections close)", [](const std::vector<std::string>& args) {
    if (!args.empty()) throw sim::board::CommandError{"usage: reset"};
    // Deferred because a successful reset replaces the process image, and a reply not yet sent
    // would be lost with it.
    sim::board::run_after_reply([] {
      // The order must follow the fields of ResetHandover: link listener, connected host, board
      // listener, state lock.
      sim::ResetHandover handover{sim::board::host_link_listen_fd(), sim::board::host_link_hand_over_peer_fd(),
                                  sim::board::board_socket_listen_fd(), dir->lock_fd()};
      std::string error = sim::pull_reset(handover);
      // Reached only if executing again failed. The old image then carries on, so the host link
      // has to accept connections again.
      sim::board::host_link_resume_accepting();
      fprintf(stderr, "velkor-sim: reset failed: %s\n", error.c_str());
    });
    return std::string();
  });
}

// Board control `clock`: the device's simulated time and tick count. With
// the real clock they are read with the CPU held, at a point where the
// firmware could take an interrupt, so a reply of time T also says that the
// firmware has run up to T (the idle CPU steps its tick count on the way).
void install_clock_command(sim::rtos::ClockMode mode) {
  // Static for the same reason as in the reset command: the handler has no captures. The mode is
  // fixed for the life of the process.
  static sim::rtos::ClockMode clock = mode;
  sim::board::add_command("clock", "", "the device's time: simulated microseconds since power-on and the tick count",
                          [](const std::vector<std::string>& args) {
    if (!args.empty()) throw sim::board::CommandError{"usage: clock"};
    uint64_t us = 0, tick = 0;
    // Both values are read in one step, so that under with_cpu() the time and the tick count
    // belong to the same moment.
    auto read = [&] {
      us = sim::rtos::now_us();
      tick = sim::rtos::ticks_since_start();
    };
    if (clock == sim::rtos::ClockMode::kReal) sim::rtos::with_cpu(read);
    else read();
    return "us " + std::to_string(us) + "\ntick " + std::to_string(tick) + "\n";
  });
}

}  // namespace

namespace sim {

// Order matters throughout: signals are blocked before any thread starts, the state directory is
// locked before the models use it, and the sockets are open before the firmware boots. Returns 0
// if stopped while waiting for a host; otherwise the run normally ends through exit() in
// config.run.
int simulator_main(int argc, char** argv, const std::function<void()>& after_power_on) {
  // Keeps the arguments for a later reset, which executes the same command line again.
  sim::remember_command_line(argc, argv);
  Options options = parse(argc, argv);
  // Stop signals are taken by the main thread only; every other thread
  // (tasks, sockets) inherits the block.
  sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A peer that closes its socket then shows up as a write error (EPIPE) rather than ending the
  // simulator.
  signal(SIGPIPE, SIG_IGN);

  // Everything the command line names is checked before the state
  // directory exists, so a refused command line leaves nothing behind.
  sim::board::Endpoint link = endpoint_or_die(options.link.value_or("unix:" + options.state_dir + "/link.sock"), "--link");
  sim::board::Endpoint board = endpoint_or_die(options.board.value_or("unix:" + options.state_dir + "/board.sock"), "--board");
  // Descriptors had to be inheritable to survive the exec; this undoes it early, before other
  // start-up work.
  if (options.handover) sim::keep_handover_private(*options.handover);
  if (options.log) {
    // After a reset the log goes on where it was.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.handover ? O_APPEND : O_TRUNC);
    int fd = open(options.log->c_str(), flags, 0644);
    if (fd < 0) fail("cannot write the log to " + *options.log + ": " + strerror(errno));
    board_log_uart_set_fd(fd);
  }
  sim::StateDir state;
  std::string error;
  // After a reset the lock is already held through the inherited descriptor, so it is adopted
  // rather than opened anew.
  bool have_state = options.handover ? state.adopt(options.state_dir, options.handover->state_lock, &error)
                                     : state.open(options.state_dir, &error);
  if (!have_state) fail(error);

  start_models(options);
  sim::board::build();
  if (options.capture && !sim::board::link_capture_start(*options.capture, version_get_githash(version_get()), &error)) {
    // fail() exits without unwinding this frame, so the clean-up has to be called by hand. It
    // removes the directory only if this process created it.
    state.discard();
    fail("--capture: " + error);
  }
  install_reset_command(state);
  install_clock_command(options.clock);
  // Without a hand-over all three are -1, meaning none. The peer may be -1 after a reset too, when
  // no host was connected at that moment.
  int link_listen = options.handover ? options.handover->link_listen : -1;
  int link_peer = options.handover ? options.handover->link_peer : -1;
  int board_listen = options.handover ? options.handover->board_listen : -1;
  if (!sim::board::host_link_start(link, &error, link_listen, link_peer)) {
    state.discard();
    fail("host link: " + error);
  }
  if (!sim::board::board_socket_start(board, &error, board_listen)) {
    // Undone in reverse: the host link is already running when board control fails to start.
    sim::board::host_link_stop();
    state.discard();
    fail("board control: " + error);
  }
  fprintf(stderr, "velkor-sim: state in %s, host link on %s, board control on %s\n", options.state_dir.c_str(),
          link.text().c_str(), board.text().c_str());
  sim::nwp::start_air();
  // --wait-for-host is still on the command line after a reset. If the connected host was handed
  // over, there is nothing to wait for and the boot goes straight on.
  if (options.wait_for_host && !sim::board::host_link_host_connected()) {
    fprintf(stderr, "velkor-sim: power-on held until a host connects to %s\n", link.text().c_str());
    if (!wait_for_host()) {
      stop_board();
      return 0;
    }
  }

  sim::rtos::Config config;
  config.clock = options.clock;
  // Holds copies of the options and the callback. The extras are queued first, so that they can
  // run within the time that run_for() or the real-time wait lets pass.
  config.run = [options, after_power_on] {
    if (after_power_on) start_extras(after_power_on);
    if (options.clock == sim::rtos::ClockMode::kVirtual) sim::rtos::run_for(*options.run_for_ms);
    else wait_real_time(options.run_for_ms);
    unsigned long long tick = sim::rtos::ticks_since_start();
    sim::rtos::shutdown();
    // The RTOS is shut down before the sockets and the air are stopped, so the models are taken
    // away after the firmware has ended.
    stop_board();
    fprintf(stderr, "velkor-sim: stopped at tick %llu\n", tick);
    // exit() does not destroy simulator_main()'s locals, so the StateDir destructor is not run;
    // the system releases the lock when the process ends.
    exit(0);
  };
  sim::rtos::configure(config);
  return velkor_main();
}

}  // namespace sim
