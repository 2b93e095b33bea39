// The state of the simulated kernel, shared by the files of the kernel
// (scheduler, clock and idle, interrupts and handler mode, task threads,
// task API, harness, trace). Not for firmware code or models.
//
// Locking domains: fields under "guarded by io_mutex" may be touched by any
// host thread holding io_mutex; the rest belongs to the context holding the
// CPU token (configuration fields before start); atomics say who reads them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"
#include "kernel_internal.h"
#include "kernel_sim_internal.h"
#include "rtos_sim.h"

// The RTOS port's tick handler, SysTick's work (handler mode only). As with
// FreeRTOS ports, no public header declares it: a SysTick handler that
// wraps it declares it where it calls it.
void xPortSysTickHandler(void);

namespace sim::rtos::detail {

// CMSIS number of SysTick, which NVIC_SetVector and NVIC_SetPriority take.
constexpr IRQn_Type kSysTickIrqn = -1;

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
  // The time of the first model event (UINT64_MAX: none), written with
  // io_mutex held whenever `events` changes, so the CPU's every preemption
  // point need not take the lock to see that nothing is due.
  std::atomic<uint64_t> first_event_us{UINT64_MAX};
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
  // SysTick (exception 15): pending once the clock has passed a tick
  // boundary that the count has not taken yet; its vector (null: the
  // kernel's tick handler, xPortSysTickHandler) and priority (lowest).
  bool systick_pending = false;
  void (*systick_vector)(void) = nullptr;
  uint8_t systick_priority = 0xFF;
  bool irq_enabled[CPU_IRQ_COUNT] = {};
  uint8_t irq_priority[CPU_IRQ_COUNT] = {};

  // Clock. Written by the token holder; atomic so that any host thread may
  // read the time (a board-control command scheduling steps, a test).
  std::atomic<uint64_t> virtual_us{0};
  std::atomic<uint64_t> start_ns{0};
  // Real time: the simulated time, which never runs ahead of the host's
  // clock and never lags it by more than configSIM_REAL_CLOCK_LAG_US.
  std::atomic<uint64_t> real_us{0};
  // The tick count: moved by the SysTick exception's handler, and stepped
  // over the ticks the idle CPU slept through (tickless idle).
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
extern Kernel* g_kernel;
__attribute__((always_inline)) inline Kernel* kern() { return __atomic_load_n(&g_kernel, __ATOMIC_ACQUIRE); }
// The context this host thread is (a task or the handler thread), or null.
extern thread_local Context* tl_context;
// True while a harness call (with_cpu) runs on the handler thread.
extern thread_local bool tl_harness_call;

// Pseudo interrupt line that runs harness calls on the handler thread.
constexpr int kHarnessIrq = CPU_IRQ_COUNT;
// What next_irq returns for the SysTick exception.
constexpr int kSysTickIrq = CPU_IRQ_COUNT + 1;

// --- sched.cpp
void make_ready(Tcb* t);
Tcb* highest_ready();
void give_cpu(Context* next);
void park(Context* self);
// Gives the CPU to `next` and parks until it comes back.
void handoff(Context* next);
// Switches from the current task to `next` (already chosen).
void switch_to(Tcb* next, const char* reason);
// A switch waits while the task masks interrupts, is in a critical
// section, or has the scheduler suspended.
bool switch_deferred(const Tcb* self);
// Leaves the current task, which is no longer ready, for the best ready one.
void schedule_away(const char* reason);
void assert_may_block();
void set_priority(Tcb* t, uint8_t priority);
void delayed_insert(Tcb* t);
void host_delay_for_tests();
void futex_wake(std::atomic<uint32_t>* word);

// --- clock.cpp
// With io_mutex held, after `events` changed.
inline void note_first_event_locked(Kernel* k) {
  k->first_event_us.store(k->events.empty() ? UINT64_MAX : k->events.begin()->first.first,
                          std::memory_order_release);
}
uint64_t monotonic_ns();
uint64_t host_us();
uint64_t raise_real_clock(uint64_t t);
uint64_t tick_to_us(uint64_t tick);
// Pends SysTick when a tick boundary has passed, moves due delayed tasks to
// the ready lists and runs due model events.
void process_time();
// Tickless idle: the count takes every tick the clock has passed, without
// the exception (the idle CPU slept through them).
void step_ticks();
void idle_task_main(void*);

// --- interrupts.cpp
bool irq_deliverable();
bool irq_deliverable_locked();
// Handler mode: the handler thread takes the token and runs what is pending.
void enter_handler();
void* handler_main(void*);

// --- token_thread.cpp or token_fiber.cpp (the build's token backend)
// "thread" or "fiber".
extern const char* const kTokenBackend;
// Sets a new task up to its first park, before any firmware code runs.
void start_host_thread(Context* c);
// Ends a deleted task's host context (its thread, or its fiber) and waits for it.
void reap(Context* c);
// The host thread a context runs on (for the stall watchdog's signal).
pthread_t host_thread_of(const Context* c);
// Runs once on the handler thread before its first park.
void cpu_thread_setup();

// --- task_threads.cpp
// A task's host entry: its first park, then the task function.
void* task_main(void* arg);
void reap_self_deleted();
void pin_to_token_cpu(pthread_attr_t* attr);
// Bytes of its stack the task has used at most (warns once past its size).
uint64_t check_stack(const Tcb* t);

// --- tasks.cpp
Tcb* tcb_from_handle(TaskHandle_t h);

// --- harness.cpp
// Runs on the handler thread with the CPU held; never returns.
[[noreturn]] void shutdown_from_handler();

// --- trace.cpp
void account_switch(Tcb* from, Tcb* to, const char* reason);

}  // namespace sim::rtos::detail
