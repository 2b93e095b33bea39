// The scheduler of the simulated single-core kernel: the CPU token, tasks,
// time, interrupts, the idle task and the harness controls.
//
// Mechanism: every task has a host thread; `owner` names the context that
// holds the CPU, and each context parks on its own futex word until it is
// given the CPU. A switch sets the new owner, raises its word and wakes it,
// then parks; a wake before the wait is harmless (the wait sees the word
// raised). Kernel data is touched only by the owner. Interrupt handlers run on one
// handler-mode thread that takes the token. Peripheral threads only mark
// interrupts pending (io_mutex) and wake the CPU.
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cpu.h"
#include "cpu_sim.h"
#include "kernel_internal.h"
#include "kernel_sim_internal.h"
#include "rtos_sim.h"

namespace sim::rtos::detail {

// ---------------------------------------------------------------------------
// Lists

void list_insert_before(ListNode* position, ListNode* node) {
  node->next = position;
  node->prev = position->prev;
  position->prev->next = node;
  position->prev = node;
}

void list_push_back(List* list, ListNode* node) { list_insert_before(&list->head, node); }

void list_remove(ListNode* node) {
  if (!node->linked()) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

// ---------------------------------------------------------------------------
// Host contexts


struct ModelEvent {
  std::function<void()> fn;
  uint64_t id;
};

struct Kernel {
  // --- the CPU token (see give_cpu/park)
  std::atomic<Context*> owner{nullptr};
  // Stall watchdog: moves at every preemption point and hand-off; the idle
  // CPU's sleep does not count as a stall.
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> cpu_asleep{false};
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_cv;
  bool watchdog_stop = false;

  // --- guarded by `io_mutex`: what outside threads may touch
  std::mutex io_mutex;
  std::condition_variable wake_cv;     // the sleeping CPU (idle) waits here
  std::condition_variable harness_cv;  // the harness waits here for idleness
  uint32_t irq_pending[(CPU_IRQ_COUNT + 31) / 32] = {};
  std::atomic<bool> any_irq_pending{false};
  int external_activity = 0;
  std::multimap<std::pair<uint64_t, uint64_t>, ModelEvent> events;  // (time, seq)
  uint64_t event_seq = 0;
  std::vector<std::function<void()>> harness_calls;
  uint64_t harness_calls_done = 0;
  uint64_t harness_calls_posted = 0;
  bool idle_at_limit = false;  // virtual: the kernel waits for the harness
  RunResult idle_reason = RunResult::kReachedTick;
  uint64_t limit_tick = 0;     // virtual: time does not pass beyond this
  bool shutting_down = false;
  bool stop_when_quiet = false;  // virtual: quiet ends the run without moving time
  // Virtual: start() leaves the CPU with nobody until the first run_*, so
  // nothing runs before the harness asks.
  bool held_at_start = false;

  // --- touched by the token holder (configuration fields before start)
  Config config;
  bool configured = false;
  int scheduler = taskSCHEDULER_NOT_STARTED;
  uint32_t suspend_count = 0;
  bool yield_pending = false;
  bool in_handler = false;
  uint32_t active_exception = 0;
  uint32_t boot_primask = 0;  // masks before the scheduler runs
  uint32_t boot_basepri = 0;
  uint32_t handler_basepri = 0;
  Tcb* current = nullptr;
  List ready[configMAX_PRIORITIES];
  List delayed;    // sorted by wake tick
  List forever;    // blocked without a time-out, and suspended tasks
  std::vector<Context*> to_reap;
  std::vector<std::unique_ptr<Context>> contexts;
  Context handler;
  pthread_t handler_thread{};
  uint32_t task_count = 0;
  uint64_t switch_count = 0;
  uint32_t next_task_number = 1;
  Tcb* idle_task = nullptr;

  // NVIC
  void (*vectors[CPU_IRQ_COUNT])(void) = {};
  bool irq_enabled[CPU_IRQ_COUNT] = {};
  uint8_t irq_priority[CPU_IRQ_COUNT] = {};

  // Clock. Written by the token holder; atomic so that any host thread may
  // read the time (a board-control command scheduling steps, a test).
  std::atomic<uint64_t> virtual_us{0};
  std::atomic<uint64_t> start_ns{0};
  // Real time: the simulated time, which never runs ahead of the host's
  // clock and never lags it by more than configSIM_REAL_CLOCK_LAG_US.
  std::atomic<uint64_t> real_us{0};
  // The tick count. SysTick is an exception of the lowest priority: it
  // moves the count only where it could run (see systick_unmasked).
  std::atomic<uint64_t> tick_count{0};
  std::string trace;

  Kernel() {
    for (auto& l : ready) l.init();
    delayed.init();
    forever.init();
  }
};

// The kernel in use. shutdown() replaces it while peripheral threads may
// still raise interrupts on it, hence atomic; old kernels are kept (never
// destroyed: task threads may outlive main()).
// (A builtin rather than std::atomic: it is inlined even in -O0 builds, and
// this is read at every register access.)
Kernel* g_kernel = new Kernel;
__attribute__((always_inline)) inline Kernel* kern() { return __atomic_load_n(&g_kernel, __ATOMIC_ACQUIRE); }
thread_local Context* tl_context = nullptr;
thread_local bool tl_harness_call = false;

// Pseudo interrupt line that runs harness calls on the handler thread.
constexpr int kHarnessIrq = CPU_IRQ_COUNT;

[[noreturn]] void sim_fatal(const char* what) {
  dprintf(2, "simulator error: %s\n", what);
  _exit(70);
}

// ---------------------------------------------------------------------------
// Clock

static uint64_t monotonic_ns() {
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
static uint64_t host_us() {
  uint64_t start = kern()->start_ns.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  return (monotonic_ns() - start) / 1000u;
}

// Moves S forward to `t` (never back). Any thread.
static uint64_t raise_real_clock(uint64_t t) {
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

// SysTick (exception 15, the lowest priority) is masked by PRIMASK and by
// any BASEPRI, so it waits while the running task masks interrupts or sits
// in a critical section, and while an interrupt handler runs. Its handler
// is folded into the preemption points: where it could run, the tick count
// catches up with the clock in one step (as a tickless kernel steps over
// the ticks it slept through); elsewhere the count stands still.
static bool systick_unmasked() {
  Kernel* k = kern();
  if (!scheduler_running() || tl_harness_call) return true;
  if (tl_context == nullptr) return false;  // a host thread only reads the count
  if (k->in_handler) return false;          // an interrupt handler runs
  if (tl_context->tcb == nullptr) return true;  // handler mode between interrupts
  const Tcb* t = k->current;
  return t == nullptr || (t->primask == 0 && t->basepri == 0);
}

uint64_t tick64() {
  Kernel* k = kern();
  if (systick_unmasked()) {
    uint64_t clock_tick = clock_now_us() / (1000000u / configTICK_RATE_HZ);
    if (clock_tick > k->tick_count.load(std::memory_order_relaxed))
      k->tick_count.store(clock_tick, std::memory_order_relaxed);
  }
  return k->tick_count.load(std::memory_order_relaxed);
}

static uint64_t tick_to_us(uint64_t tick) { return tick * (1000000u / configTICK_RATE_HZ); }

void clock_charge_busy_wait(uint64_t us) {
  if (kern()->config.clock == ClockMode::kVirtual) {
    kern()->virtual_us.fetch_add(us, std::memory_order_relaxed);
    return;
  }
  uint64_t h = host_us();
  uint64_t now = clock_now_us();
  raise_real_clock(std::min(now + us, h));
}

// ---------------------------------------------------------------------------
// Context queries

bool in_isr() { return kern()->in_handler || tl_harness_call; }
void assert_not_in_handler() { configASSERT(!kern()->in_handler); }
bool wait_aborted() { return kern()->current != nullptr && kern()->current->aborted; }
bool scheduler_running() { return kern()->scheduler != taskSCHEDULER_NOT_STARTED; }
Tcb* current_task() { return kern()->current; }
bool kernel_is_task_context() { return tl_context != nullptr && tl_context->tcb != nullptr; }
Context* current_context() { return tl_context; }

void check_caller() {
  if (!scheduler_running()) return;  // boot: the booting thread is the CPU
  if (tl_context == nullptr && !tl_harness_call)
    sim_fatal("a host thread that is not a task called the kernel (peripheral threads may only raise interrupts)");
}

uint32_t& cpu_primask() {
  if (in_isr() || !scheduler_running() || kern()->current == nullptr) return kern()->boot_primask;
  return kern()->current->primask;
}

uint32_t& cpu_basepri() {
  if (in_isr()) return kern()->handler_basepri;
  if (!scheduler_running() || kern()->current == nullptr) return kern()->boot_basepri;
  return kern()->current->basepri;
}

uint32_t cpu_active_exception() { return in_isr() ? kern()->active_exception : 0; }

// ---------------------------------------------------------------------------
// Ready lists and selection

static void make_ready(Tcb* t) {
  list_remove(&t->state_node);
  t->state = TaskState::kReady;
  list_push_back(&kern()->ready[t->priority], &t->state_node);
}

static Tcb* highest_ready() {
  for (int p = configMAX_PRIORITIES - 1; p >= 0; --p)
    if (!kern()->ready[p].empty()) return tcb_of_state(kern()->ready[p].first());
  return nullptr;
}

static bool outranks_current(const Tcb* t) {
  return kern()->current == nullptr || t->priority > kern()->current->priority;
}

void wait_list_insert(List* list, Tcb* task) {
  ListNode* pos = list->head.next;
  while (pos != &list->head && tcb_of_event(pos)->priority >= task->priority) pos = pos->next;
  list_insert_before(pos, &task->event_node);
  task->wait_list = list;
}

static void delayed_insert(Tcb* t) {
  ListNode* pos = kern()->delayed.head.next;
  while (pos != &kern()->delayed.head && tcb_of_state(pos)->wake_tick <= t->wake_tick) pos = pos->next;
  list_insert_before(pos, &t->state_node);
}

void wake_task(Tcb* t) {
  list_remove(&t->event_node);
  t->wait_list = nullptr;
  t->woken = true;
  t->wait_kind = WaitKind::kNone;
  make_ready(t);
}

Tcb* wake_first(List* list) {
  if (list->empty()) return nullptr;
  Tcb* t = tcb_of_event(list->first());
  wake_task(t);
  return t;
}

// ---------------------------------------------------------------------------
// Trace and run-time accounting

static const char* task_name(const Tcb* t) { return t ? t->name : "-"; }

static void account_switch(Tcb* from, Tcb* to, const char* reason) {
  uint64_t now = clock_now_us();
  if (from && from->magic == kTaskMagic) from->run_time_us += uint32_t(now - from->switched_in_us);
  ++kern()->switch_count;
  if (to) {
    to->switched_in_us = now;
    to->slice_tick = tick64();
  }
  if (kern()->config.trace && from != to) {
    char line[160];
    snprintf(line, sizeof line, "%" PRIu64 " %s -> %s (%s)\n", tick64(), task_name(from), task_name(to), reason);
    kern()->trace += line;
  }
}

// ---------------------------------------------------------------------------
// The token

[[noreturn]] static void leave_as_zombie(Context* self) { longjmp(self->exit_jump, 1); }

// Config::host_delay_seed: the receiving thread dawdles before it runs.
static void host_delay_for_tests() {
  uint32_t seed = kern()->config.host_delay_seed;
  if (seed == 0) return;
  thread_local uint32_t state = 0;
  if (state == 0) state = seed ^ uint32_t(reinterpret_cast<uintptr_t>(&state)) ^ 0x9e3779b9u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  timespec ts{0, long(state % 300u) * 1000};
  nanosleep(&ts, nullptr);
}

// The token. One futex word per context: giving raises the receiver's word
// and wakes it (release: everything the giver wrote is visible to it);
// parking waits until the own word is raised and lowers it (acquire).
static void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static void give_cpu(Context* next) {
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
  kern()->owner.store(next, std::memory_order_relaxed);
  next->go.store(1, std::memory_order_release);
  futex_wake(&next->go);
}

static void park(Context* self) {
  while (self->go.exchange(0, std::memory_order_acquire) == 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self->go), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

// Gives the CPU to `next` and parks until it comes back.
static void handoff(Context* next) {
  Context* self = tl_context;
  give_cpu(next);
  park(self);
  if (self->zombie.load(std::memory_order_acquire)) leave_as_zombie(self);
  host_delay_for_tests();
}

// Switches from the current task to `next` (already chosen).
static void switch_to(Tcb* next, const char* reason) {
  Tcb* prev = kern()->current;
  if (next == prev) return;
  account_switch(prev, next, reason);
  kern()->current = next;
  handoff(next->context);
}

// Moves due delayed tasks to the ready lists and runs due model events.
static void process_time();

static bool irq_deliverable();
static void enter_handler();

// A switch waits while the task masks interrupts (the switch is itself an
// exception on the chip), is in a critical section, or has the scheduler
// suspended; it happens when that ends.
static bool switch_deferred(const Tcb* self) {
  return self->critical_nesting != 0 || self->primask != 0 || self->basepri != 0 || kern()->suspend_count != 0;
}

static bool has_ready_peer(const Tcb* self) {
  const List& l = kern()->ready[self->priority];
  return !l.empty() && l.head.next->next != &l.head;
}

// The preemption point: interrupts first, then a higher-priority task, then
// a turn for an equal-priority task when a tick boundary has passed.
void preemption_point() {
  if (!scheduler_running() || !kernel_is_task_context()) return;
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
  Tcb* self = kern()->current;
  process_time();
  // A critical section raises BASEPRI to the kernel's level: interrupts
  // above it still come in (irq_deliverable applies the task's masks).
  if (irq_deliverable()) enter_handler();
  if (switch_deferred(self)) return;
  uint64_t now = tick64();
  bool slice = self->state == TaskState::kReady && now != self->slice_tick && has_ready_peer(self);
  self->slice_tick = now;
  if (slice) {
    list_remove(&self->state_node);
    list_push_back(&kern()->ready[self->priority], &self->state_node);
  }
  kern()->yield_pending = false;
  Tcb* best = highest_ready();
  if (best != nullptr && best != self) switch_to(best, slice ? "slice" : "preempt");
}

void yield_if_woken(Tcb* task, BaseType_t* woken) {
  if (task == nullptr || !outranks_current(task)) return;
  if (in_isr() || !scheduler_running()) {
    if (woken) *woken = pdTRUE;
    kern()->yield_pending = true;
    return;
  }
  if (switch_deferred(kern()->current)) {
    kern()->yield_pending = true;
    return;
  }
  preemption_point();
}

// Leaves the current task, which is no longer ready, for the best ready one.
static void schedule_away(const char* reason) {
  Tcb* next = highest_ready();
  if (next == nullptr) sim_fatal("no task is ready (the idle task is missing)");
  switch_to(next, reason);
}

static void assert_may_block() {
  configASSERT(!in_isr());
  configASSERT(scheduler_running());
  configASSERT(kernel_is_task_context());
  configASSERT(kern()->current->critical_nesting == 0);
  configASSERT(kern()->suspend_count == 0);
  configASSERT(kern()->current != kern()->idle_task);
}

bool block_current(List* wait_list, TickType_t ticks, WaitKind kind, const void* object) {
  assert_may_block();
  Tcb* t = kern()->current;
  list_remove(&t->state_node);
  t->state = TaskState::kBlocked;
  t->woken = false;
  t->aborted = false;
  t->wait_kind = kind;
  t->wait_object = object;
  if (wait_list) wait_list_insert(wait_list, t);
  if (ticks == portMAX_DELAY) {
    t->wake_tick = kNoDeadline;
    list_push_back(&kern()->forever, &t->state_node);
  } else {
    t->wake_tick = tick64() + ticks;
    delayed_insert(t);
  }
  schedule_away(wait_kind_name(kind));
  // Back with the CPU: either woken (wake_task) or timed out (process_time).
  t->wait_kind = WaitKind::kNone;
  t->wait_object = nullptr;
  return t->woken;
}

static void process_time() {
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
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(kern()->io_mutex);
      if (kern()->events.empty() || kern()->events.begin()->first.first > clock_now_us()) break;
      fn = std::move(kern()->events.begin()->second.fn);
      kern()->events.erase(kern()->events.begin());
    }
    fn();
  }
}

// ---------------------------------------------------------------------------
// Priority inheritance

static void set_priority(Tcb* t, uint8_t priority) {
  if (t->priority == priority) return;
  const bool raised = priority > t->priority;
  t->priority = priority;
  if (t->state == TaskState::kReady) {
    list_remove(&t->state_node);
    // A running task that is raised keeps its turn; a task whose priority
    // drops (disinheritance) and every other task queue at the back.
    if (t == kern()->current && raised) list_insert_before(kern()->ready[priority].head.next, &t->state_node);
    else list_push_back(&kern()->ready[priority], &t->state_node);
  }
  if (t->wait_list) {
    List* l = t->wait_list;
    list_remove(&t->event_node);
    wait_list_insert(l, t);
  }
}

void yield_after_disinherit() {
  if (!scheduler_running() || !kernel_is_task_context() || in_isr()) return;
  if (switch_deferred(kern()->current)) {
    kern()->yield_pending = true;
    return;
  }
  preemption_point();
}

void raise_priority(Tcb* t, uint8_t priority) {
  if (priority > t->priority) set_priority(t, priority);
}

void recompute_priority(Tcb* t) {
  uint8_t p = t->base_priority;
  for (QueueCB* m = t->held_mutexes; m; m = m->next_held)
    if (!m->receivers.empty()) p = std::max(p, tcb_of_event(m->receivers.first())->priority);
  set_priority(t, p);
}

// ---------------------------------------------------------------------------
// Interrupts

static bool irq_masked(uint32_t priority, uint32_t primask, uint32_t basepri) {
  return primask != 0 || (basepri != 0 && priority >= basepri);
}

// Highest-priority pending, enabled and unmasked interrupt, or -1.
static int next_irq(uint32_t primask, uint32_t basepri) {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  if (!kern()->harness_calls.empty()) return kHarnessIrq;
  int best = -1;
  for (int n = 0; n < CPU_IRQ_COUNT; ++n) {
    if (!(kern()->irq_pending[n / 32] & (1u << (n % 32))) || !kern()->irq_enabled[n]) continue;
    if (irq_masked(kern()->irq_priority[n], primask, basepri)) continue;
    if (best < 0 || kern()->irq_priority[n] < kern()->irq_priority[best]) best = n;
  }
  if (best >= 0) kern()->irq_pending[best / 32] &= ~(1u << (best % 32));
  return best;
}

// With io_mutex held: a harness call, or an interrupt that is pending,
// enabled and not masked for the current task.
static bool irq_deliverable_locked() {
  if (!kern()->harness_calls.empty()) return true;
  Tcb* t = kern()->current;
  for (int n = 0; n < CPU_IRQ_COUNT; ++n)
    if ((kern()->irq_pending[n / 32] & (1u << (n % 32))) && kern()->irq_enabled[n] &&
        !irq_masked(kern()->irq_priority[n], t->primask, t->basepri))
      return true;
  return false;
}

static bool irq_deliverable() {
  if (!kern()->any_irq_pending.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  return irq_deliverable_locked();
}

static void refresh_pending_flag() {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  bool any = !kern()->harness_calls.empty();
  for (uint32_t w : kern()->irq_pending) any = any || w != 0;
  kern()->any_irq_pending.store(any, std::memory_order_release);
}

static void run_harness_calls() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(kern()->io_mutex);
    calls.swap(kern()->harness_calls);
  }
  tl_harness_call = true;
  for (auto& fn : calls) fn();
  tl_harness_call = false;
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->harness_calls_done += calls.size();
  kern()->harness_cv.notify_all();
}

static void shutdown_from_handler();

static void dispatch_interrupts() {
  Tcb* t = kern()->current;
  for (;;) {
    int irq = next_irq(t ? t->primask : 0, t ? t->basepri : 0);
    if (irq < 0) break;
    if (irq == kHarnessIrq) {
      run_harness_calls();
      if (kern()->shutting_down) shutdown_from_handler();
      continue;
    }
    kern()->active_exception = CPU_EXCEPTION_IRQ0 + uint32_t(irq);
    kern()->handler_basepri = 0;
    if (kern()->vectors[irq]) kern()->vectors[irq]();
    kern()->active_exception = 0;
  }
  refresh_pending_flag();
}

// Handler mode: the handler thread takes the token, runs the pending
// interrupts one after the other (no nesting), then returns the CPU to the
// interrupted task or to a task the handlers readied.
static void enter_handler() { handoff(&kern()->handler); }

static void* handler_main(void*) {
  tl_context = &kern()->handler;
  for (;;) {
    park(&kern()->handler);
    host_delay_for_tests();
    kern()->in_handler = true;
    dispatch_interrupts();
    kern()->in_handler = false;
    process_time();
    Tcb* interrupted = kern()->current;
    Tcb* next = interrupted;
    Tcb* best = highest_ready();
    // The switch is PendSV on the chip: it waits while the interrupted task
    // masks it (PRIMASK, BASEPRI, a critical section) or has the scheduler
    // suspended, unless that task can no longer run. yield_pending carries
    // it to the task's unmasking.
    const bool runnable = interrupted->state == TaskState::kReady;
    const bool may_switch = !runnable || !switch_deferred(interrupted);
    const bool wanted = best && (best->priority > interrupted->priority || !runnable ||
                                 (kern()->yield_pending && best != interrupted));
    if (wanted && !may_switch) kern()->yield_pending = true;
    if (may_switch && wanted) {
      next = best;
      kern()->yield_pending = false;
      account_switch(interrupted, next, "irq");
      kern()->current = next;
    }
    give_cpu(next->context);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Task threads

static void stack_bounds(Context* c) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* addr;
  size_t size;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  c->host_stack_low = static_cast<uint8_t*>(addr);
  c->host_stack_size = size;
}

constexpr uint8_t kStackPaint = 0xa5;

// Paints the unused part of the host stack so the high-water mark can be
// read later. Reads and writes below the stack pointer, hence no ASan.
__attribute__((no_sanitize_address, noinline)) static void paint_stack(Context* c) {
  volatile uint8_t marker = 0;
  uint8_t* sp = const_cast<uint8_t*>(&marker);
  uint8_t* low = c->host_stack_low + 4096;  // stay clear of the guard page
  for (uint8_t* p = low; p < sp - 512; ++p) *p = kStackPaint;
}

__attribute__((no_sanitize_address, no_sanitize_thread)) static size_t unused_stack_bytes(const Context* c) {
  const uint8_t* p = c->host_stack_low + 4096;
  const uint8_t* end = c->host_stack_low + c->host_stack_size;
  constexpr uint64_t kPaintWord = 0x0101010101010101ull * kStackPaint;
  while (p + 8 <= end) {
    uint64_t w;
    memcpy(&w, p, 8);
    if (w != kPaintWord) break;
    p += 8;
  }
  while (p < end && *p == kStackPaint) ++p;
  return size_t(p - (c->host_stack_low + 4096));
}

// ---------------------------------------------------------------------------
// Stack figures. A task's firmware-visible stack is only accounted for; its
// code runs on the host stack, whose use differs from the chip's by the
// build: frames of i386 code at -O2 are close to Thumb-2 ones, -O0 code
// with UBSan spills every temporary, 64-bit code doubles every pointer and
// ASan pads every local. The factor is measured once per process: a probe
// call chain, compiled with this build's flags, is run and its host stack
// use divided by what the same chain takes on the Cortex-M4 (a 64-byte
// local buffer and a 32-byte frame per level: r4-r7, lr, alignment and a
// few spills). Host bytes used / factor = the task's stack use as the
// firmware sees it.

constexpr int kProbeDepth = 16;
constexpr size_t kProbeChipBytesPerLevel = 64 + 32;

__attribute__((noinline)) static uintptr_t stack_probe(int depth, volatile uint8_t* sink) {
  volatile uint8_t local[64];
  for (size_t i = 0; i < sizeof local; ++i) local[i] = uint8_t(i + depth + (sink ? sink[0] : 0));
  if (depth == 0) return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t deepest = stack_probe(depth - 1, local);
  return deepest + (local[depth % 64] == 0xFF ? 1 : 0);  // keeps the frame
}

static double host_stack_factor() {
  static const double factor = [] {
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t deepest = stack_probe(kProbeDepth, nullptr);
    double used = top > deepest ? double(top - deepest) : double(kProbeDepth * kProbeChipBytesPerLevel);
    return std::clamp(used / double(kProbeDepth * kProbeChipBytesPerLevel), 0.5, 8.0);
  }();
  return factor;
}

// Bytes of its stack the task has used at most, as the firmware sees it.
static uint64_t logical_stack_used(const Context* c) {
  if (c->host_stack_size == 0 || c->entry_sp == nullptr) return 0;
  const uint8_t* deepest = c->host_stack_low + 4096 + unused_stack_bytes(c);
  if (deepest + c->park_host_bytes >= c->entry_sp) return 0;
  return uint64_t(double(c->entry_sp - deepest - c->park_host_bytes) / host_stack_factor());
}

// A task that went past its stack size would have overflowed on the chip:
// said once per task.
static uint64_t check_stack(const Tcb* t) {
  Context* c = t->context;
  uint64_t used = logical_stack_used(c);
  uint64_t size = uint64_t(t->stack_words) * sizeof(StackType_t);
  if (used > size && !c->stack_overflow_reported) {
    c->stack_overflow_reported = true;
    dprintf(2,
            "velkor-sim: warning: task \"%s\" used about %llu bytes of stack, more than its %llu "
            "(it would overflow on the chip; host stack bytes / %.2f)\n",
            t->name, static_cast<unsigned long long>(used), static_cast<unsigned long long>(size),
            host_stack_factor());
  }
  return used;
}

// Right after the thread's first park, before any firmware code: what the
// park (the host's condition wait) took below this frame is what every park
// of this task takes, host overhead the chip does not have. It is noted and
// painted over so that only the firmware's own use counts.
__attribute__((noinline)) static void measure_park(Context* self) {
  self->entry_sp = static_cast<uint8_t*>(__builtin_frame_address(0));
  const uint8_t* deepest = self->host_stack_low + 4096 + unused_stack_bytes(self);
  self->park_host_bytes = deepest < self->entry_sp ? size_t(self->entry_sp - deepest) : 0;
  paint_stack(self);
}

static void* task_main(void* arg) {
  Context* self = static_cast<Context*>(arg);
  tl_context = self;
  stack_bounds(self);
  paint_stack(self);
  install_fault_handlers_for_thread(self);
  {
    std::lock_guard<std::mutex> lock(self->init_mutex);
    self->initialised = true;
  }
  self->init_cv.notify_all();
  if (setjmp(self->exit_jump) == 0) {
    park(self);
    if (!self->zombie.load(std::memory_order_acquire)) {
      measure_park(self);
      self->code(self->parameters);
      // A task function must never return; it deletes itself instead.
      vAssertCalled(__FILE__, __LINE__);
    }
  }
  return nullptr;
}

// Config::pin_cpu_threads: the host CPU of every thread that holds the
// CPU token, chosen once per process.
static void pin_to_token_cpu(pthread_attr_t* attr) {
  if (!kern()->config.pin_cpu_threads) return;
  static const int cpu = [] {
    int c = sched_getcpu();
    return c < 0 ? 0 : c;
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_attr_setaffinity_np(attr, sizeof set, &set);
}

static void start_host_thread(Context* c) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, configSIM_HOST_STACK_BYTES);
  pin_to_token_cpu(&attr);
  // Task threads take no asynchronous signals: only synchronous faults.
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(&c->thread, &attr, task_main, c);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    dprintf(2, "simulator error: pthread_create: %s\n", strerror(rc));
    sim_fatal("cannot create a task thread");
  }
  c->started = true;
  std::unique_lock<std::mutex> lock(c->init_mutex);
  c->init_cv.wait(lock, [c] { return c->initialised; });
}

// Ends a deleted task's host thread and waits for it.
static void reap(Context* c) {
  c->zombie.store(true, std::memory_order_release);
  c->go.store(1, std::memory_order_release);
  futex_wake(&c->go);
  if (c->started) pthread_join(c->thread, nullptr);
  c->started = false;
  auto it = std::find_if(kern()->contexts.begin(), kern()->contexts.end(), [c](auto& p) { return p.get() == c; });
  if (it != kern()->contexts.end()) kern()->contexts.erase(it);
}

static void reap_self_deleted() {
  std::vector<Context*> list;
  list.swap(kern()->to_reap);
  for (Context* c : list) reap(c);
}

// ---------------------------------------------------------------------------
// Idle: the CPU sleeps until an interrupt, a deadline, or the harness.

static uint64_t next_deadline_us() {
  uint64_t t = UINT64_MAX;
  if (!kern()->delayed.empty()) t = tick_to_us(tcb_of_state(kern()->delayed.first())->wake_tick);
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  if (!kern()->events.empty()) t = std::min(t, kern()->events.begin()->first.first);
  return t;
}

static bool other_task_ready() {
  Tcb* best = highest_ready();
  return best && best != kern()->current;
}

static void advance_virtual_to(uint64_t us) {
  if (us > kern()->virtual_us.load(std::memory_order_relaxed)) kern()->virtual_us.store(us, std::memory_order_relaxed);
}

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
    uint64_t deadline = next_deadline_us();
    std::unique_lock<std::mutex> lock(kern()->io_mutex);
    if (irq_deliverable_locked()) return;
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
      continue;
    }
    if (deadline == UINT64_MAX && kern()->stop_when_quiet) {
      kern()->idle_reason = RunResult::kQuiet;
    } else {
      advance_virtual_to(limit_us);
      tick64();
      kern()->idle_reason = RunResult::kReachedTick;
    }
    kern()->idle_at_limit = true;
    kern()->harness_cv.notify_all();
    sleep_virtual(lock);
  }
}

// Once a second of simulated time, the idle task looks at every task's
// stack (a scan of the unused part of each host stack).
static void check_stacks_now_and_then() {
  static thread_local uint64_t last_second = 0;
  uint64_t second = tick64() / configTICK_RATE_HZ;
  if (second == last_second) return;
  last_second = second;
  for (auto& c : kern()->contexts)
    if (c->tcb && c->tcb->magic == kTaskMagic) check_stack(c->tcb);
}

static void idle_task_main(void*) {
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

// ---------------------------------------------------------------------------
// Names for reports

const char* wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::kNone: return "none";
    case WaitKind::kDelay: return "delay";
    case WaitKind::kNotify: return "notification";
    case WaitKind::kQueueSend: return "queue send";
    case WaitKind::kQueueReceive: return "queue receive";
    case WaitKind::kMutex: return "mutex";
    case WaitKind::kSemaphore: return "semaphore";
    case WaitKind::kEventGroup: return "event group";
    case WaitKind::kStreamSend: return "stream buffer send";
    case WaitKind::kStreamReceive: return "stream buffer receive";
    case WaitKind::kSuspend: return "suspended";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Shutdown (runs on the handler thread with the CPU held)

static void shutdown_from_handler() {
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

// ===========================================================================
// Public kernel interface

using namespace sim::rtos::detail;

extern "C" __attribute__((weak)) void vAssertCalled(const char* file, int line) {
  dprintf(2, "FreeRTOS Assert: %s:%d\n", file, line);
  abort();
}

static Tcb* tcb_from_handle(TaskHandle_t h) {
  Tcb* t = h ? reinterpret_cast<Tcb*>(h) : kern()->current;
  configASSERT(t != nullptr);
  configASSERT(t->magic == kTaskMagic);  // a deleted or never created task
  return t;
}

TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth_words,
                               void* parameters, UBaseType_t priority, StackType_t* stack, StaticTask_t* buffer) {
  static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");
  check_caller();
  configASSERT(code && stack && buffer);
  configASSERT(priority < configMAX_PRIORITIES);
  configASSERT(!in_isr());
  Tcb* t = new (buffer) Tcb{};
  t->magic = kTaskMagic;
  t->priority = t->base_priority = uint8_t(priority);
  t->stack = stack;
  t->stack_words = stack_depth_words;
  t->task_number = kern()->next_task_number++;
  snprintf(t->name, sizeof t->name, "%s", name ? name : "");
  auto ctx = std::make_unique<Context>();
  ctx->tcb = t;
  ctx->code = code;
  ctx->parameters = parameters;
  ctx->name = t->name;
  t->context = ctx.get();
  kern()->contexts.push_back(std::move(ctx));
  ++kern()->task_count;
  make_ready(t);
  start_host_thread(t->context);
  if (scheduler_running()) yield_if_woken(t, nullptr);
  return reinterpret_cast<TaskHandle_t>(t);
}

void vTaskDelete(TaskHandle_t handle) {
  check_caller();
  configASSERT(!in_isr());
  Tcb* t = tcb_from_handle(handle);
  configASSERT(t != kern()->idle_task);
  list_remove(&t->state_node);
  list_remove(&t->event_node);
  t->state = TaskState::kDeleted;
  t->magic = kDeadMagic;
  --kern()->task_count;
  Context* c = t->context;
  c->tcb = nullptr;
  if (t == kern()->current && scheduler_running()) {
    // Self-deletion: the idle task joins the thread later.
    kern()->to_reap.push_back(c);
    account_switch(t, nullptr, "deleted");
    Tcb* next = highest_ready();
    kern()->current = next;
    account_switch(nullptr, next, "deleted");
    handoff(next->context);  // never returns: the context is a zombie once reaped
    sim_fatal("a deleted task ran again");
  }
  reap(c);
}

void vTaskSuspend(TaskHandle_t handle) {
  check_caller();
  assert_not_in_handler();
  Tcb* t = tcb_from_handle(handle);
  list_remove(&t->state_node);
  list_remove(&t->event_node);
  t->wait_list = nullptr;
  t->state = TaskState::kSuspended;
  t->wait_kind = WaitKind::kSuspend;
  list_push_back(&kern()->forever, &t->state_node);
  if (t == kern()->current && scheduler_running()) {
    assert_may_block();
    schedule_away("suspend");
  }
}

void vTaskResume(TaskHandle_t handle) {
  check_caller();
  assert_not_in_handler();
  Tcb* t = tcb_from_handle(handle);
  if (t->state != TaskState::kSuspended) return;
  t->wait_kind = WaitKind::kNone;
  make_ready(t);
  yield_if_woken(t, nullptr);
}

BaseType_t xTaskResumeFromISR(TaskHandle_t handle) {
  Tcb* t = tcb_from_handle(handle);
  if (t->state != TaskState::kSuspended) return pdFALSE;
  t->wait_kind = WaitKind::kNone;
  make_ready(t);
  BaseType_t woken = pdFALSE;
  yield_if_woken(t, &woken);
  return woken;
}

void vTaskDelay(TickType_t ticks) {
  check_caller();
  if (ticks == 0) {
    vTaskYield();
    return;
  }
  block_current(nullptr, ticks, WaitKind::kDelay, nullptr);
}

BaseType_t xTaskDelayUntil(TickType_t* previous_wake, TickType_t increment) {
  check_caller();
  configASSERT(previous_wake && increment > 0);
  TickType_t now = xTaskGetTickCount();
  TickType_t target = *previous_wake + increment;
  // Elapsed and wanted are compared modulo 2^32, so the wrap is harmless.
  TickType_t since_previous = now - *previous_wake;
  *previous_wake = target;
  if (since_previous >= increment) return pdFALSE;
  block_current(nullptr, increment - since_previous, WaitKind::kDelay, nullptr);
  return pdTRUE;
}

BaseType_t xTaskAbortDelay(TaskHandle_t handle) {
  check_caller();
  Tcb* t = tcb_from_handle(handle);
  if (t->state != TaskState::kBlocked) return pdFAIL;
  const bool was_mutex_wait = t->wait_kind == WaitKind::kMutex;
  const void* object = t->wait_object;
  wake_task(t);
  t->woken = false;
  t->aborted = true;
  // As at a time-out: the holder may have inherited this task's priority.
  if (was_mutex_wait)
    if (TaskHandle_t holder = mutex_holder_of(object)) recompute_priority(reinterpret_cast<Tcb*>(holder));
  yield_if_woken(t, nullptr);
  return pdPASS;
}

void vTaskYield(void) {
  check_caller();
  if (!scheduler_running() || !kernel_is_task_context()) return;
  Tcb* self = kern()->current;
  if (switch_deferred(self)) {
    kern()->yield_pending = true;  // carried out at the outermost exit
    return;
  }
  process_time();
  if (irq_deliverable()) enter_handler();
  list_remove(&self->state_node);
  list_push_back(&kern()->ready[self->priority], &self->state_node);
  kern()->yield_pending = false;
  switch_to(highest_ready(), "yield");
}

TickType_t xTaskGetTickCount(void) {
  check_caller();
  preemption_point();
  return TickType_t(kern()->config.initial_tick + tick64());
}

TickType_t xTaskGetTickCountFromISR(void) { return TickType_t(kern()->config.initial_tick + tick64()); }

TaskHandle_t xTaskGetCurrentTaskHandle(void) { return reinterpret_cast<TaskHandle_t>(kern()->current); }
TaskHandle_t xTaskGetIdleTaskHandle(void) { return reinterpret_cast<TaskHandle_t>(kern()->idle_task); }

BaseType_t xTaskGetSchedulerState(void) {
  if (!scheduler_running()) return taskSCHEDULER_NOT_STARTED;
  return kern()->suspend_count ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

UBaseType_t uxTaskGetNumberOfTasks(void) { return kern()->task_count; }

const char* pcTaskGetName(TaskHandle_t handle) { return tcb_from_handle(handle)->name; }

eTaskState eTaskGetState(TaskHandle_t handle) {
  Tcb* t = reinterpret_cast<Tcb*>(handle);
  if (t == nullptr || t->magic != kTaskMagic) return eDeleted;
  if (t == kern()->current) return eRunning;
  switch (t->state) {
    case TaskState::kReady: return eReady;
    case TaskState::kBlocked: return eBlocked;
    case TaskState::kSuspended: return eSuspended;
    case TaskState::kDeleted: return eDeleted;
  }
  return eInvalid;
}

UBaseType_t uxTaskPriorityGet(TaskHandle_t handle) { return tcb_from_handle(handle)->priority; }

void vTaskPrioritySet(TaskHandle_t handle, UBaseType_t priority) {
  check_caller();
  assert_not_in_handler();
  configASSERT(priority < configMAX_PRIORITIES);
  Tcb* t = tcb_from_handle(handle);
  bool inherited = t->priority != t->base_priority;
  t->base_priority = uint8_t(priority);
  if (!inherited || priority > t->priority) set_priority(t, uint8_t(priority));
  recompute_priority(t);
  if (scheduler_running() && kernel_is_task_context() && !in_isr()) {
    Tcb* best = highest_ready();
    if (best && best != kern()->current && best->priority > kern()->current->priority) yield_if_woken(best, nullptr);
  }
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t handle) {
  Tcb* t = tcb_from_handle(handle);
  uint64_t used_words = (check_stack(t) + sizeof(StackType_t) - 1) / sizeof(StackType_t);
  return used_words >= t->stack_words ? 0 : UBaseType_t(t->stack_words - used_words);
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t count, uint32_t* total_run_time) {
  UBaseType_t n = 0;
  for (auto& c : kern()->contexts) {
    Tcb* t = c->tcb;
    if (t == nullptr || n >= count) continue;
    TaskStatus_t& s = status[n++];
    s.xHandle = reinterpret_cast<TaskHandle_t>(t);
    s.pcTaskName = t->name;
    s.xTaskNumber = t->task_number;
    s.eCurrentState = eTaskGetState(s.xHandle);
    s.uxCurrentPriority = t->priority;
    s.uxBasePriority = t->base_priority;
    s.ulRunTimeCounter = t->run_time_us + (t == kern()->current ? uint32_t(clock_now_us() - t->switched_in_us) : 0);
    s.pxStackBase = t->stack;
    s.usStackHighWaterMark = uint16_t(std::min<UBaseType_t>(uxTaskGetStackHighWaterMark(s.xHandle), 0xFFFF));
  }
  if (total_run_time) *total_run_time = uint32_t(clock_now_us());
  return n;
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index, void* value) {
  configASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
  tcb_from_handle(handle)->tls[index] = value;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t handle, BaseType_t index) {
  configASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
  if (handle == nullptr && kern()->current == nullptr) return nullptr;
  return tcb_from_handle(handle)->tls[index];
}

void vTaskSuspendAll(void) {
  check_caller();
  assert_not_in_handler();
  ++kern()->suspend_count;
}

BaseType_t xTaskResumeAll(void) {
  check_caller();
  assert_not_in_handler();
  configASSERT(kern()->suspend_count > 0);
  if (--kern()->suspend_count != 0 || !kernel_is_task_context()) return pdFALSE;
  uint64_t switches_before = kern()->switch_count;
  preemption_point();
  return kern()->switch_count != switches_before ? pdTRUE : pdFALSE;
}

void vTaskEnterCritical(void) {
  check_caller();
  assert_not_in_handler();
  if (in_isr() || !scheduler_running() || !kernel_is_task_context()) {
    cpu_basepri() = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    return;
  }
  Tcb* t = kern()->current;
  t->basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
  ++t->critical_nesting;
}

void vTaskExitCritical(void) {
  check_caller();
  assert_not_in_handler();
  if (in_isr() || !scheduler_running() || !kernel_is_task_context()) {
    cpu_basepri() = 0;
    return;
  }
  Tcb* t = kern()->current;
  configASSERT(t->critical_nesting > 0);
  if (--t->critical_nesting != 0) return;
  t->basepri = 0;
  preemption_point();
}

UBaseType_t ulTaskEnterCriticalFromISR(void) {
  uint32_t& basepri = cpu_basepri();
  UBaseType_t saved = basepri;
  if (basepri == 0 || basepri > configMAX_SYSCALL_INTERRUPT_PRIORITY) basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
  return saved;
}

void vTaskExitCriticalFromISR(UBaseType_t saved) {
  cpu_basepri() = uint32_t(saved);
  if (saved == 0) preemption_point();
}

void vPortYieldFromISR(BaseType_t switch_required) {
  if (switch_required) kern()->yield_pending = true;
}

// ---------------------------------------------------------------------------
// Notifications

static void check_index(UBaseType_t index) { configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES); }

enum : uint8_t { kNotWaiting = 0, kWaiting = 1, kReceived = 2 };

static BaseType_t notify(Tcb* t, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous,
                         bool* wake) {
  check_index(index);
  if (previous) *previous = t->notify_value[index];
  uint8_t old_state = t->notify_state[index];
  BaseType_t result = pdPASS;
  switch (action) {
    case eNoAction: break;
    case eSetBits: t->notify_value[index] |= value; break;
    case eIncrement: ++t->notify_value[index]; break;
    case eSetValueWithOverwrite: t->notify_value[index] = value; break;
    case eSetValueWithoutOverwrite:
      if (old_state == kReceived) result = pdFAIL;
      else t->notify_value[index] = value;
      break;
  }
  if (result == pdPASS) t->notify_state[index] = kReceived;
  *wake = old_state == kWaiting && t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kNotify &&
          t->wait_index == index;
  return result;
}

// Both forms: a woken task outranking the caller runs at once from a task,
// or is reported through `woken` from an interrupt.
static BaseType_t notify_and_wake(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                                  uint32_t* previous, BaseType_t* woken) {
  check_caller();
  Tcb* t = tcb_from_handle(handle);
  bool wake = false;
  BaseType_t r = notify(t, index, value, action, previous, &wake);
  if (wake) {
    wake_task(t);
    yield_if_woken(t, woken);
  }
  return r;
}

BaseType_t xTaskGenericNotify(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                              uint32_t* previous) {
  assert_not_in_handler();
  return notify_and_wake(handle, index, value, action, previous, nullptr);
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                                     uint32_t* previous, BaseType_t* woken) {
  return notify_and_wake(handle, index, value, action, previous, woken);
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t handle, UBaseType_t index, BaseType_t* woken) {
  xTaskGenericNotifyFromISR(handle, index, 0, eIncrement, nullptr, woken);
}

static void wait_notification(Tcb* t, UBaseType_t index, TickType_t ticks) {
  t->notify_state[index] = kWaiting;
  t->wait_index = uint8_t(index);
  if (ticks > 0) block_current(nullptr, ticks, WaitKind::kNotify, nullptr);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                                  TickType_t ticks) {
  check_caller();
  check_index(index);
  configASSERT(!in_isr());
  Tcb* t = kern()->current;
  if (t->notify_state[index] != kReceived) {
    t->notify_value[index] &= ~clear_on_entry;
    wait_notification(t, index, ticks);
  }
  if (value) *value = t->notify_value[index];
  BaseType_t r = pdFALSE;
  if (t->notify_state[index] == kReceived) {
    t->notify_value[index] &= ~clear_on_exit;
    r = pdTRUE;
  }
  t->notify_state[index] = kNotWaiting;
  return r;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks) {
  check_caller();
  check_index(index);
  configASSERT(!in_isr());
  Tcb* t = kern()->current;
  if (t->notify_value[index] == 0) wait_notification(t, index, ticks);
  uint32_t v = t->notify_value[index];
  if (v != 0) t->notify_value[index] = clear_on_exit ? 0 : v - 1;
  t->notify_state[index] = kNotWaiting;
  return v;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t handle, UBaseType_t index) {
  check_index(index);
  Tcb* t = tcb_from_handle(handle);
  if (t->notify_state[index] != kReceived) return pdFAIL;
  t->notify_state[index] = kNotWaiting;
  return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t handle, UBaseType_t index, uint32_t bits) {
  check_index(index);
  Tcb* t = tcb_from_handle(handle);
  uint32_t v = t->notify_value[index];
  t->notify_value[index] &= ~bits;
  return v;
}

// ---------------------------------------------------------------------------
// Scheduler start

extern "C" __attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                                    uint32_t* words) {
  static StaticTask_t idle_tcb;
  static StackType_t idle_stack[512];
  *tcb = &idle_tcb;
  *stack = idle_stack;
  *words = 512;
}

void vTaskStartScheduler(void) {
  sim::rtos::start();
  std::function<void()> run = kern()->config.run;
  if (run) {
    run();
    return;
  }
  if (kern()->config.clock == sim::rtos::ClockMode::kReal) {
    for (;;) pause();
  }
}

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

std::string trace() {
  std::string copy;
  with_cpu([&] { copy = kern()->trace; });
  return copy;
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

static std::string deadlock_report_with_cpu();

// Kernel lists are read with the CPU held, as a handler would.
std::string deadlock_report() {
  std::string out;
  with_cpu([&] { out = deadlock_report_with_cpu(); });
  return out;
}

static std::string deadlock_report_with_cpu() {
  std::string out;
  char line[256];
  snprintf(line, sizeof line, "tick %" PRIu64 ": %u tasks\n", tick64(), unsigned(kern()->task_count));
  out += line;
  for (auto& c : kern()->contexts) {
    Tcb* t = c->tcb;
    if (!t) continue;
    const char* state = t == kern()->current ? "running" : t->state == TaskState::kReady ? "ready"
                      : t->state == TaskState::kSuspended                           ? "suspended"
                                                                                    : "blocked";
    std::string wait;
    if (t->state == TaskState::kBlocked) {
      wait = std::string(" on ") + wait_kind_name(t->wait_kind);
      if (t->wait_object) {
        snprintf(line, sizeof line, " %p", t->wait_object);
        wait += line;
      }
      if (t->wait_kind == WaitKind::kMutex)
        if (TaskHandle_t h = mutex_holder_of(t->wait_object))
          wait += std::string(" held by \"") + reinterpret_cast<Tcb*>(h)->name + "\"";
      if (t->wake_tick == kNoDeadline) wait += " for ever";
      else {
        snprintf(line, sizeof line, " until tick %" PRIu64, t->wake_tick);
        wait += line;
      }
    }
    snprintf(line, sizeof line, "  \"%s\" priority %u %s%s\n", t->name, unsigned(t->priority), state, wait.c_str());
    out += line;
  }
  // Cycles of tasks waiting on mutexes held by each other.
  for (auto& c : kern()->contexts) {
    Tcb* start = c->tcb;
    if (!start) continue;
    std::vector<Tcb*> path{start};
    Tcb* t = start;
    while (t && t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kMutex) {
      t = reinterpret_cast<Tcb*>(mutex_holder_of(t->wait_object));
      if (t == start) {
        out += "  deadlock:";
        for (Tcb* p : path) out += std::string(" \"") + p->name + "\" ->";
        out += std::string(" \"") + start->name + "\"\n";
        break;
      }
      if (!t || std::find(path.begin(), path.end(), t) != path.end()) break;
      path.push_back(t);
    }
  }
  return out;
}

}  // namespace sim::rtos

// ===========================================================================
// Peripheral side

namespace sim::cpu {

void raise_irq(IRQn_Type irq) {
  if (irq < 0 || irq >= CPU_IRQ_COUNT) sim_fatal("raise_irq: no such interrupt line");
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->irq_pending[irq / 32] |= 1u << (irq % 32);
  kern()->any_irq_pending.store(true, std::memory_order_release);
  kern()->wake_cv.notify_all();
}

ExternalActivity::ExternalActivity() {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  ++kern()->external_activity;
}

ExternalActivity::~ExternalActivity() {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  --kern()->external_activity;
  kern()->wake_cv.notify_all();
}

uint64_t schedule_event(uint64_t at_us, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  uint64_t id = ++kern()->event_seq;
  kern()->events.emplace(std::make_pair(at_us, id), ModelEvent{std::move(fn), id});
  kern()->wake_cv.notify_all();
  return id;
}

void cancel_event(uint64_t id) {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  for (auto it = kern()->events.begin(); it != kern()->events.end(); ++it)
    if (it->second.id == id) {
      kern()->events.erase(it);
      return;
    }
}

}  // namespace sim::cpu

// ===========================================================================
// NVIC (the token holder configures it; pending bits are shared with
// peripheral threads under io_mutex)

static bool valid_irq(IRQn_Type irq) { return irq >= 0 && irq < CPU_IRQ_COUNT; }

void NVIC_SetVector(IRQn_Type irq, void (*handler)(void)) {
  configASSERT(valid_irq(irq));
  kern()->vectors[irq] = handler;
}

void NVIC_EnableIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  {
    std::lock_guard<std::mutex> lock(kern()->io_mutex);
    kern()->irq_enabled[irq] = true;
  }
  preemption_point();
}

void NVIC_DisableIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->irq_enabled[irq] = false;
}

uint32_t NVIC_GetEnableIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  return kern()->irq_enabled[irq];
}

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->irq_priority[irq] = uint8_t(priority);
}

uint32_t NVIC_GetPriority(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  return kern()->irq_priority[irq];
}

void NVIC_SetPendingIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  sim::cpu::raise_irq(irq);
  preemption_point();  // a software-raised interrupt is taken at once
}

void NVIC_ClearPendingIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->irq_pending[irq / 32] &= ~(1u << (irq % 32));
}

uint32_t NVIC_GetPendingIRQ(IRQn_Type irq) {
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  return (kern()->irq_pending[irq / 32] >> (irq % 32)) & 1u;
}
