// Time: the virtual and the lag-bounded real clock, the tick count,
// what falls due (delayed tasks, model events), and the idle CPU that sleeps
// or moves virtual time to the next deadline. The clock may be read by any
// thread; everything else runs with the CPU token.
#include <time.h>

#include <chrono>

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
// Clock

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The real clock. The host's clock H keeps running while a host thread is
// descheduled, which on the chip would be the middle of an instruction; so
// the simulated time S moves by modelled costs while the CPU is busy (a
// cycle-counter read or a register access costs 1 µs), is dragged along
// when it lags H by more than the bound, and catches up when the idle CPU
// wakes: to the deadline it slept for, or to H when woken from outside. A
// host stall shorter than the bound is invisible to firmware; S never runs
// ahead of H, so the firmware never goes faster than real time, and the
// lag does not accumulate because the idle CPU sleeps until H reaches
// each deadline.
uint64_t host_us() {
  uint64_t start = kern()->start_ns.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  return (monotonic_ns() - start) / 1000u;
}

// Moves S forward to `t` (never back). Any thread.
uint64_t raise_real_clock(uint64_t t) {
  std::atomic<uint64_t>& s = kern()->real_us;
  uint64_t cur = s.load(std::memory_order_relaxed);
  while (cur < t && !s.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
  }
  return std::max(cur, t);
}

uint64_t clock_now_us() {
  if (kern()->config.clock == ClockMode::kVirtual) return kern()->virtual_us.load(std::memory_order_relaxed);
  uint64_t h = host_us();
  uint64_t now = kern()->real_us.load(std::memory_order_relaxed);
  if (now + configSIM_REAL_CLOCK_LAG_US < h) now = raise_real_clock(h - configSIM_REAL_CLOCK_LAG_US);
  return now;
}

static uint64_t clock_tick() { return clock_now_us() / (1000000u / configTICK_RATE_HZ); }

void step_ticks() {
  Kernel* k = kern();
  uint64_t t = clock_tick();
  if (t > k->tick_count.load(std::memory_order_relaxed)) k->tick_count.store(t, std::memory_order_relaxed);
}

// The count moves only through SysTick (exception 15, the lowest priority,
// masked by PRIMASK and by any BASEPRI) and the idle CPU's tickless step,
// so it stands still while the running task masks interrupts or sits in a
// critical section, and while another handler runs. Before the scheduler
// runs and in harness calls it follows the clock.
uint64_t tick64() {
  if (!scheduler_running() || tl_harness_call) step_ticks();
  return kern()->tick_count.load(std::memory_order_relaxed);
}

// With the CPU: a tick boundary the count has not taken pends SysTick.
static void note_tick_boundary() {
  Kernel* k = kern();
  if (k->systick_pending || clock_tick() <= k->tick_count.load(std::memory_order_relaxed)) return;
  k->systick_pending = true;
  k->any_irq_pending.store(true, std::memory_order_release);
}

uint64_t tick_to_us(uint64_t tick) { return tick * (1000000u / configTICK_RATE_HZ); }

void clock_charge_busy_wait(uint64_t us) {
  if (kern()->config.clock == ClockMode::kVirtual) {
    kern()->virtual_us.fetch_add(us, std::memory_order_relaxed);
    return;
  }
  // Before the scheduler runs the real clock has no start to follow: busy
  // waits (the early log polling its UART) move it by their modelled cost,
  // as in virtual time; the scheduler's clock goes on from there.
  if (kern()->start_ns.load(std::memory_order_relaxed) == 0) {
    kern()->real_us.fetch_add(us, std::memory_order_relaxed);
    return;
  }
  // One read of the host clock serves the lag bound and the cap.
  uint64_t h = host_us();
  uint64_t now = kern()->real_us.load(std::memory_order_relaxed);
  if (now + configSIM_REAL_CLOCK_LAG_US < h) now = h - configSIM_REAL_CLOCK_LAG_US;
  raise_real_clock(std::min(now + us, h));
}

void process_time() {
  note_tick_boundary();
  uint64_t now = tick64();
  while (!kern()->delayed.empty()) {
    Tcb* t = tcb_of_state(kern()->delayed.first());
    if (t->wake_tick > now) break;
    list_remove(&t->event_node);
    const bool was_mutex_wait = t->wait_kind == WaitKind::kMutex;
    const void* object = t->wait_object;
    t->wait_list = nullptr;
    t->woken = false;
    make_ready(t);
    if (was_mutex_wait) {
      // The holder may have inherited this task's priority.
      if (TaskHandle_t holder = mutex_holder_of(object)) recompute_priority(reinterpret_cast<Tcb*>(holder));
    }
  }
  // Model events due now run as hardware acting at their instant.
  while (kern()->first_event_us.load(std::memory_order_acquire) <= clock_now_us()) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(kern()->io_mutex);
      if (kern()->events.empty() || kern()->events.begin()->first.first > clock_now_us()) break;
      fn = std::move(kern()->events.begin()->second.fn);
      kern()->events.erase(kern()->events.begin());
      note_first_event_locked(kern());
    }
    fn();
  }
}

// ---------------------------------------------------------------------------
// Idle: the CPU sleeps until an interrupt, a deadline, or the harness.

// With io_mutex held (an event scheduled from outside after this read
// wakes the CPU: it notifies under the same lock).
static uint64_t next_deadline_us_locked() {
  uint64_t t = UINT64_MAX;
  if (!kern()->delayed.empty()) t = tick_to_us(tcb_of_state(kern()->delayed.first())->wake_tick);
  return std::min(t, kern()->first_event_us.load(std::memory_order_relaxed));
}

static bool other_task_ready() {
  Tcb* best = highest_ready();
  return best && best != kern()->current;
}

static void advance_virtual_to(uint64_t us) {
  if (us > kern()->virtual_us.load(std::memory_order_relaxed)) kern()->virtual_us.store(us, std::memory_order_relaxed);
}

// The idle CPU sleeps tickless: the time it slept through is stepped into
// the tick count on waking (step_ticks), as vTaskStepTick does, so a quiet
// device costs no SysTick exceptions; a deadline is a tick boundary, and the
// task due at it is readied by the same step.

// Virtual time: the idle CPU waits for the harness or for outside input.
static void sleep_virtual(std::unique_lock<std::mutex>& lock) {
  kern()->cpu_asleep.store(true, std::memory_order_relaxed);
  kern()->wake_cv.wait(lock);
  kern()->cpu_asleep.store(false, std::memory_order_relaxed);
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
}

static void idle_wait() {
  for (;;) {
    process_time();
    // A pending interrupt that is disabled waits for its enable; the CPU
    // sleeps meanwhile rather than spin.
    if (irq_deliverable() || other_task_ready()) return;
    std::unique_lock<std::mutex> lock(kern()->io_mutex);
    if (irq_deliverable_locked()) return;
    uint64_t deadline = next_deadline_us_locked();
    if (kern()->config.clock == ClockMode::kReal) {
      // Sleeps until the host clock reaches the deadline; then time is the
      // deadline (the host's wake-up latency is not firmware time), or the
      // host's time when something outside woke the CPU first.
      bool timed_out = false;
      kern()->cpu_asleep.store(true, std::memory_order_relaxed);
      if (deadline != UINT64_MAX) {
        // steady_clock is CLOCK_MONOTONIC, the clock start_ns was read from.
        uint64_t abs_ns = kern()->start_ns.load(std::memory_order_relaxed) + deadline * 1000u;
        std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(abs_ns)};
        timed_out = kern()->wake_cv.wait_until(lock, at) == std::cv_status::timeout;
      } else {
        kern()->wake_cv.wait(lock);
      }
      kern()->cpu_asleep.store(false, std::memory_order_relaxed);
      kern()->progress.fetch_add(1, std::memory_order_relaxed);
      uint64_t h = host_us();
      raise_real_clock(timed_out ? std::min(deadline, h) : h);
      step_ticks();
      continue;
    }
    // Virtual time: jump to the next deadline unless someone outside is
    // still producing input or the harness limit is reached.
    if (kern()->external_activity > 0) {
      sleep_virtual(lock);
      continue;
    }
    uint64_t limit_us = tick_to_us(kern()->limit_tick);
    if (deadline != UINT64_MAX && deadline <= limit_us) {
      advance_virtual_to(deadline);
      step_ticks();
      continue;
    }
    if (deadline == UINT64_MAX && kern()->stop_when_quiet) {
      kern()->idle_reason = RunResult::kQuiet;
    } else {
      advance_virtual_to(limit_us);
      step_ticks();
      kern()->idle_reason = RunResult::kReachedTick;
    }
    kern()->idle_at_limit = true;
    kern()->harness_cv.notify_all();
    sleep_virtual(lock);
  }
}

// Every ten seconds of simulated time, the idle task looks at every task's
// stack (a scan of the unused part of each host stack: an idle device
// simulates many seconds in one of the host's).
static void check_stacks_now_and_then() {
  static thread_local uint64_t last_period = 0;
  uint64_t period = tick64() / (10u * configTICK_RATE_HZ);
  if (period == last_period) return;
  last_period = period;
  for (auto& c : kern()->contexts)
    if (c->tcb && c->tcb->magic == kTaskMagic) check_stack(c->tcb);
}

void idle_task_main(void*) {
  for (;;) {
    reap_self_deleted();
    check_stacks_now_and_then();
    if (!kern()->ready[0].empty() && tcb_of_state(kern()->ready[0].first()) == kern()->current &&
        kern()->ready[0].head.next->next != &kern()->ready[0].head) {
      vTaskYield();
      continue;
    }
    idle_wait();
    preemption_point();
  }
}


}  // namespace sim::rtos::detail

// The RTOS tick handler: SysTick's work, run in handler mode. The count takes
// every tick the clock has passed (ticks that waited behind a mask are
// coalesced into one exception); tasks due by then are readied when handler
// mode ends, and an equal-priority task gets its turn at the interrupted
// task's next preemption point.
void xPortSysTickHandler(void) {
  configASSERT(sim::rtos::detail::in_isr());
  sim::rtos::detail::step_ticks();
}
