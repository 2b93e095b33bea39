// The scheduler: ready lists and selection, the CPU token (hand-offs
// between host threads), preemption points, blocking and priority
// inheritance. Runs only in the context that holds the CPU token.
//
// Mechanism: `owner` names the context (a task, or handler mode) that
// holds the CPU; a switch hands the token to the next context and parks the
// current one. How a hand-off happens is the build's token backend
// (token_thread.cpp: a host thread per context; token_fiber.cpp: every
// context on one host thread with its own stack). Kernel data is touched
// only by the owner. Peripheral threads only mark interrupts pending
// (io_mutex) and wake the CPU.
#include <time.h>
#include <unistd.h>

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

// The kernel in use (see kernel_state.h).
Kernel* g_kernel = new Kernel;
thread_local Context* tl_context = nullptr;
thread_local bool tl_harness_call = false;

[[noreturn]] void sim_fatal(const char* what) {
  dprintf(2, "simulator error: %s\n", what);
  _exit(70);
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

void make_ready(Tcb* t) {
  list_remove(&t->state_node);
  t->state = TaskState::kReady;
  list_push_back(&kern()->ready[t->priority], &t->state_node);
}

Tcb* highest_ready() {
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

void delayed_insert(Tcb* t) {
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
// The token

// Config::host_delay_seed: the receiving thread dawdles before it runs.
void host_delay_for_tests() {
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

// Switches from the current task to `next` (already chosen).
void switch_to(Tcb* next, const char* reason) {
  Tcb* prev = kern()->current;
  if (next == prev) return;
  account_switch(prev, next, reason);
  kern()->current = next;
  handoff(next->context);
}

// A switch waits while the task masks interrupts (the switch is itself an
// exception on the chip), is in a critical section, or has the scheduler
// suspended; it happens when that ends.
bool switch_deferred(const Tcb* self) {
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
void schedule_away(const char* reason) {
  Tcb* next = highest_ready();
  if (next == nullptr) sim_fatal("no task is ready (the idle task is missing)");
  switch_to(next, reason);
}

void assert_may_block() {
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

// ---------------------------------------------------------------------------
// Priority inheritance

void set_priority(Tcb* t, uint8_t priority) {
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


}  // namespace sim::rtos::detail
