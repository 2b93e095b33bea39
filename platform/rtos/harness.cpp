// The harness and simulator controls: configuration, start, the runs of
// virtual time, calls with the CPU held, shutdown, and the stall watchdog.
// Called by the test harness and the simulator's main thread, never by
// firmware.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cpu.h"
#include "cpu_sim.h"
#include "kernel_state.h"
#include "rtos_sim.h"

namespace sim::rtos::detail {

// ---------------------------------------------------------------------------
// Shutdown (runs on the handler thread with the CPU held)

void shutdown_from_handler() {
  std::vector<Context*> all;
  for (auto& c : kern()->contexts) all.push_back(c.get());
  for (Context* c : all) {
    if (c->tcb) c->tcb->magic = kDeadMagic;
    reap(c);
  }
  kern()->to_reap.clear();
  kern()->scheduler = taskSCHEDULER_NOT_STARTED;
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->harness_cv.notify_all();
  kern()->owner.store(nullptr, std::memory_order_relaxed);
  pthread_exit(nullptr);
}


}  // namespace sim::rtos::detail

using namespace sim::rtos::detail;

// ===========================================================================
// Harness and simulator controls

namespace sim::rtos {

void configure(const Config& config) {
  configASSERT(!scheduler_running());
  kern()->config = config;
  kern()->configured = true;
  // Real time: a deadline (a tick, a UART character time) should wake the
  // idle CPU on time, not up to the default 50 µs of timer slack late.
  // Threads created from here on inherit it.
  if (config.clock == ClockMode::kReal) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
}

// Hands the CPU to the best ready task for the first time.
static void give_cpu_to_first_task() {
  kern()->cpu_asleep = false;
  Tcb* first = highest_ready();
  kern()->current = first;
  account_switch(nullptr, first, "start");
  give_cpu(first->context);
}

// The stall watchdog (Config::stall_seconds): a context that holds the CPU
// for that long in host time without reaching a preemption point (a spin
// with no kernel call or register access) is named, and its thread gets
// SIGABRT so that a core or a debugger shows where it spins.
static void watchdog_main(Kernel* k, uint32_t seconds) {
  uint64_t seen = k->progress.load();
  uint32_t still = 0;
  std::unique_lock<std::mutex> lock(k->watchdog_mutex);
  while (!k->watchdog_cv.wait_for(lock, std::chrono::seconds(1), [k] { return k->watchdog_stop; })) {
    uint64_t now = k->progress.load(std::memory_order_relaxed);
    bool asleep = k->cpu_asleep.load(std::memory_order_relaxed);
    still = (now == seen && !asleep) ? still + 1 : 0;
    seen = now;
    if (still < seconds) continue;
    Context* owner = k->owner.load();
    const char* name = owner == nullptr ? "nobody" : owner == &k->handler ? "handler mode" : owner->name.c_str();
    dprintf(2, "velkor-sim: stall: \"%s\" has held the CPU for %u s of host time without a preemption point\n", name,
            seconds);
    if (owner != nullptr && owner->started) pthread_kill(owner->thread, SIGABRT);
    else if (owner == &k->handler) pthread_kill(k->handler_thread, SIGABRT);
    sleep(2);
    abort();
  }
}

static void start_watchdog();

void start() {
  configASSERT(!scheduler_running());
  StaticTask_t* tcb;
  StackType_t* stack;
  uint32_t words;
  vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
  kern()->idle_task = reinterpret_cast<Tcb*>(
      xTaskCreateStatic(idle_task_main, configIDLE_TASK_NAME, words, nullptr, 0, stack, tcb));
  timers_create_task();
  kern()->start_ns = monotonic_ns();
  kern()->virtual_us = 0;
  kern()->limit_tick = 0;
  kern()->scheduler = taskSCHEDULER_RUNNING;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pin_to_token_cpu(&attr);
  pthread_create(&kern()->handler_thread, &attr, handler_main, nullptr);
  pthread_attr_destroy(&attr);
  start_watchdog();
  if (kern()->config.clock == ClockMode::kVirtual) {
    // Paused at tick 0 until the first run_*: the harness may still set
    // things up (with_cpu runs inline meanwhile).
    std::lock_guard<std::mutex> lock(kern()->io_mutex);
    kern()->held_at_start = true;
    kern()->cpu_asleep = true;  // for the watchdog: waiting for the harness
    kern()->idle_at_limit = true;
    kern()->idle_reason = RunResult::kReachedTick;
    return;
  }
  give_cpu_to_first_task();
}

static void start_watchdog() {
  Kernel* k = kern();
  if (k->config.stall_seconds == 0) return;
  k->watchdog = std::thread(watchdog_main, k, k->config.stall_seconds);
}

static void wake_cpu_locked() { kern()->wake_cv.notify_all(); }

// Waits until the virtual-time kernel is idle at its limit.
static RunResult wait_idle(std::unique_lock<std::mutex>& lock) {
  while (!kern()->idle_at_limit && !kern()->shutting_down) kern()->harness_cv.wait(lock);
  return kern()->idle_reason;
}

// Runs until `tick`, or `tick` ticks from the settled kernel's time when
// `relative`: the limit is computed only once the kernel is paused, so it
// never depends on how far a previous step had got on the host.
static RunResult run(uint64_t tick, bool relative, bool stop_when_quiet) {
  configASSERT(kern()->config.clock == ClockMode::kVirtual);
  configASSERT(scheduler_running());
  std::unique_lock<std::mutex> lock(kern()->io_mutex);
  wait_idle(lock);
  uint64_t limit = relative ? tick64() + std::min(tick, UINT64_MAX / 4) : tick;
  kern()->limit_tick = std::max(limit, kern()->limit_tick);
  kern()->stop_when_quiet = stop_when_quiet;
  kern()->idle_at_limit = false;
  if (kern()->held_at_start) {
    kern()->held_at_start = false;
    lock.unlock();
    give_cpu_to_first_task();
    lock.lock();
  } else {
    wake_cpu_locked();
  }
  return wait_idle(lock);
}

RunResult run_until(uint64_t tick) { return run(tick, false, false); }
RunResult run_for(uint64_t ticks) { return run(ticks, true, false); }
RunResult run_until_quiet(uint64_t limit) { return run(limit, true, true); }

uint64_t ticks_since_start() { return tick64(); }
uint64_t now_us() { return clock_now_us(); }

uint64_t host_lag_us() {
  if (kern()->config.clock == ClockMode::kVirtual) return 0;
  uint64_t now = clock_now_us();
  uint64_t h = host_us();
  return h > now ? h - now : 0;
}

void with_cpu(const std::function<void()>& fn) {
  if (!scheduler_running()) {
    fn();
    return;
  }
  std::unique_lock<std::mutex> lock(kern()->io_mutex);
  if (kern()->held_at_start) {  // nothing runs yet: this thread is the CPU
    lock.unlock();                // (fn may raise interrupts and schedule events)
    tl_harness_call = true;
    fn();
    tl_harness_call = false;
    return;
  }
  uint64_t ticket = ++kern()->harness_calls_posted;
  kern()->harness_calls.push_back(fn);
  kern()->any_irq_pending.store(true, std::memory_order_release);
  if (kern()->config.clock == ClockMode::kVirtual) {
    wait_idle(lock);
    kern()->idle_at_limit = false;
  }
  wake_cpu_locked();
  while (kern()->harness_calls_done < ticket) kern()->harness_cv.wait(lock);
  if (kern()->config.clock == ClockMode::kVirtual) wait_idle(lock);
}

void shutdown() {
  if (!scheduler_running()) return;
  {
    std::unique_lock<std::mutex> lock(kern()->io_mutex);
    kern()->shutting_down = true;
    kern()->harness_calls.push_back([] {});
    kern()->any_irq_pending.store(true, std::memory_order_release);
    kern()->idle_at_limit = false;
    wake_cpu_locked();
    if (kern()->held_at_start) {  // nobody holds the CPU: give it to the handler
      kern()->held_at_start = false;
      give_cpu(&kern()->handler);
    }
  }
  pthread_join(kern()->handler_thread, nullptr);
  if (kern()->watchdog.joinable()) {
    {
      std::lock_guard<std::mutex> lock(kern()->watchdog_mutex);
      kern()->watchdog_stop = true;
    }
    kern()->watchdog_cv.notify_all();
    kern()->watchdog.join();
  }
  timers_reset();
  // Task threads are gone; the old kernel stays reachable for a peripheral
  // thread that may still be about to raise an interrupt.
  static std::vector<std::unique_ptr<Kernel>> retired;
  Kernel* old = kern();
  retired.emplace_back(old);
  auto fresh = std::make_unique<Kernel>();
  fresh->config = old->config;
  __atomic_store_n(&g_kernel, fresh.release(), __ATOMIC_RELEASE);
}


}  // namespace sim::rtos
