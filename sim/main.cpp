// velkor-sim: boots the simulated board. Until the firmware's own entry point
// is linked in, it brings up the board's kernel (idle and timer tasks) and
// keeps it running, so the clock modes and the process life cycle can be
// exercised from the command line.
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

namespace {

constexpr const char* kUsage =
    "usage: velkor-sim [options]\n"
    "\n"
    "Boots the simulated co-processor board.\n"
    "\n"
    "options:\n"
    "  --clock real|virtual  real: ticks follow the host clock (default);\n"
    "                        virtual: time jumps to the next deadline when\n"
    "                        every task waits\n"
    "  --run-for MS          stop after MS milliseconds of simulated time\n"
    "                        (default: run until interrupted)\n"
    "  --help                show this text\n";

struct Options {
  sim::rtos::ClockMode clock = sim::rtos::ClockMode::kReal;
  std::optional<uint64_t> run_for_ms;
};

[[noreturn]] void usage_error(const std::string& message) {
  fprintf(stderr, "velkor-sim: %s\n%s", message.c_str(), kUsage);
  exit(2);
}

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
  if (o.clock == sim::rtos::ClockMode::kVirtual && !o.run_for_ms)
    usage_error("--clock virtual needs --run-for (nothing outside drives virtual time yet)");
  return o;
}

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
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::rtos::configure({options.clock, 0, false});
  sim::rtos::start();
  printf("velkor-sim: board up, %s clock, %lu tasks\n",
         options.clock == sim::rtos::ClockMode::kReal ? "real" : "virtual",
         static_cast<unsigned long>(uxTaskGetNumberOfTasks()));
  fflush(stdout);
  if (options.clock == sim::rtos::ClockMode::kVirtual) sim::rtos::run_for(*options.run_for_ms);
  else wait_real_time(options.run_for_ms);
  printf("velkor-sim: stopped at tick %llu\n", static_cast<unsigned long long>(sim::rtos::ticks_since_start()));
  fflush(stdout);
  sim::rtos::shutdown();
  return 0;
}
