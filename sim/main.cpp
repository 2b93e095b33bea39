// velkor-sim: boots the firmware on the simulated board. Standard output is
// the log UART; the simulator's own messages go to standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "rtos.h"
#include "rtos_sim.h"
#include "target.h"

namespace {

// Printed for --help and after each usage error; an option added to parse() has to be added here
// by hand.
constexpr const char* kUsage =
    "usage: velkor-sim [options]\n"
    "\n"
    "Boots the co-processor firmware on the simulated board. Standard output\n"
    "is the log UART; the simulator's own messages go to standard error.\n"
    "\n"
    "options:\n"
    "  --clock real|virtual  real: ticks follow the host clock (default);\n"
    "                        virtual: time jumps to the next deadline when\n"
    "                        every task waits\n"
    "  --run-for MS          stop after MS milliseconds of simulated time\n"
    "                        (default: run until interrupted)\n"
    "  --help                show this text\n";

// An empty run_for_ms means no time limit. With the virtual clock it must hold a value, since
// main() dereferences it there; parse() enforces that.
struct Options {
  sim::rtos::ClockMode clock = sim::rtos::ClockMode::kReal;
  std::optional<uint64_t> run_for_ms;
};

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "velkor-sim: %s\n%s", message.c_str(), kUsage);
  exit(2);
}

// Accepts decimal digits alone: no sign, space or unit. The limit of 12 digits keeps the largest
// value, 999999999999, far below the 64-bit limit, so the multiplication cannot overflow.
std::optional<uint64_t> parse_ms(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and advances i, so the loop does not read the value as an option of
    // its own.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage_error("option " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (arg == "--clock") {
      std::string_view v = value();
      if (v == "real") o.clock = sim::rtos::ClockMode::kReal;
      else if (v == "virtual") o.clock = sim::rtos::ClockMode::kVirtual;
      else usage_error("unknown clock '" + std::string(v) + "' (real or virtual)");
    } else if (arg == "--run-for") {
      std::string_view v = value();
      o.run_for_ms = parse_ms(v);
      if (!o.run_for_ms) usage_error("--run-for takes a number of milliseconds, not '" + std::string(v) + "'");
    } else {
      usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  // Checked after the loop so that the two options may come in either order.
  if (o.clock == sim::rtos::ClockMode::kVirtual && !o.run_for_ms)
    usage_error("--clock virtual needs --run-for (nothing outside drives virtual time yet)");
  return o;
}

// Returns at a stop signal or when the time is up, whichever is first. SIGINT and SIGTERM must
// already be blocked, as main() does, or they would end the process instead of being picked up
// here.
void wait_real_time(std::optional<uint64_t> run_for_ms) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (!run_for_ms) {
    int sig = 0;
    sigwait(&stop, &sig);
    return;
  }
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The
  // result is ignored because a signal and a timeout both mean stop.
  timespec ts{time_t(*run_for_ms / 1000), long(*run_for_ms % 1000) * 1000000L};
  sigtimedwait(&stop, nullptr, &ts);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  // Stop signals are taken by the main thread only; task threads block them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the mask of their creator, so this has to come before the RTOS starts any.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a closed pipe then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  sim::rtos::Config config;
  config.clock = options.clock;
  // Captures the options by copy, so the callback does not depend on main()'s local variable.
  config.run = [options] {
    if (options.clock == sim::rtos::ClockMode::kVirtual) sim::rtos::run_for(*options.run_for_ms);
    else wait_real_time(options.run_for_ms);
    // Read before the shutdown, so that the message gives the tick at which the run ended.
    unsigned long long tick = sim::rtos::ticks_since_start();
    sim::rtos::shutdown();
    fprintf(stderr, "velkor-sim: stopped at tick %llu\n", tick);
    exit(0);
  };
  sim::rtos::configure(config);
  return velkor_main();
}
