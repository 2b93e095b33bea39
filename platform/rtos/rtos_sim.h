// Control of the simulated kernel by the simulator and by tests: the clock
// mode, running in virtual time, the switch trace and the deadlock report.
//
// Called from the host thread that booted the kernel (the simulator's main
// thread or a test), never from firmware code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim::rtos {

enum class ClockMode {
  kReal,     // ticks follow the host's monotonic clock; idle sleeps
  kVirtual,  // time moves only when every task waits, to the next deadline
};

struct Config {
  ClockMode clock = ClockMode::kReal;
  // Tick count at start-up, to exercise the 32-bit tick wrap.
  uint32_t initial_tick = 0;
  // Record every context switch (see trace()).
  bool trace = false;
  // Test aid: when not 0, every host thread that receives the CPU sleeps a
  // pseudo-random 0..300 µs of host time first (seeded by this value), to
  // show that host scheduling never reaches what the firmware sees.
  uint32_t host_delay_seed = 0;
  // Keep every thread that can hold the CPU (tasks, handler mode) on one
  // host CPU. Only one of them runs at a time, and a hand-off between host
  // CPUs costs a cross-CPU wake-up (15-20 µs on a VM) where one on the same
  // CPU costs 1-2 µs. Peripheral threads stay free. The CPU is the one the
  // first task was created from.
  bool pin_cpu_threads = true;
  // Stall watchdog: a context that holds the CPU this many seconds of host
  // time without reaching a preemption point (a spin with no kernel call,
  // register access or cycle-counter read) is reported by name and stopped
  // with SIGABRT on its own thread. The idle CPU's sleep is not a stall.
  // 0 turns it off. Default 60.
  uint32_t stall_seconds = 60;
  // What the booting thread does once vTaskStartScheduler() has started the
  // scheduler. When empty: in real time wait for ever, as firmware expects;
  // in virtual time return at once. When it returns, so does
  // vTaskStartScheduler().
  std::function<void()> run;
};

// Must be called before any task is created. Defaults to Config{}.
void configure(const Config& config);

// Starts the scheduler without blocking the caller. In virtual time nothing
// runs until the first run_until()/run_for()/run_until_quiet() (with_cpu
// runs its function on the caller's thread until then); in real time tasks
// start at once.
// (vTaskStartScheduler() is start() followed, in real time, by waiting for
// ever, as firmware expects.)
void start();

enum class RunResult {
  kReachedTick,  // the clock reached the requested tick
  kQuiet,        // every task waits with no deadline and nothing is pending
  kHalted,       // halt() was called (a fatal stop)
};

// Virtual time: lets the firmware run until the tick count (as a 64-bit
// count since start, without wrap) reaches `tick`, or until it is quiet.
// run_for and run_until_quiet count from the tick at which the kernel is
// paused when the call begins (the end of the previous step).
RunResult run_until(uint64_t tick);
RunResult run_for(uint64_t ticks);
// Runs until quiet, but never past `limit` ticks from now.
RunResult run_until_quiet(uint64_t limit = UINT64_MAX / 2);

// Ticks since start, without wrap. Any host thread.
uint64_t ticks_since_start();
// Microseconds of simulated time since start. Any host thread (the value
// is the CPU's time at some point during the call).
uint64_t now_us();
// Real time: how far simulated time trails the host's clock now, in
// microseconds (at most configSIM_REAL_CLOCK_LAG_US); 0 in virtual time.
// Any host thread.
uint64_t host_lag_us();

// Every task with its state, priority, and what it waits on (object kind,
// address, owner of a mutex, time-out), and any cycle of tasks waiting on
// mutexes held by each other.
std::string deadlock_report();

// One line per context switch: "<tick> <from> -> <to> (<reason>)".
// Read with the CPU held (see with_cpu).
std::string trace();

// Runs `fn` with the CPU held, between two steps of the firmware (virtual
// time: while the kernel is paused; real time: by taking the CPU at the next
// preemption point). Kernel and firmware calls are allowed inside.
void with_cpu(const std::function<void()>& fn);

// Stops every task and the clock. Firmware state is left as it is; a new
// kernel may be configured and started afterwards.
void shutdown();

}  // namespace sim::rtos
