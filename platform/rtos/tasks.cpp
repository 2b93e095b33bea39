// The task API of the kernel (creation, deletion, delays, suspension,
// priorities, critical sections, scheduler suspension, task state for `top`)
// and the scheduler start. Called by firmware tasks, some forms from
// interrupt handlers (the FromISR ones).
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>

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

// Implements the task calls on the kernel's shared state: a call finds a control block, moves its
// list nodes or changes its masks, and then lets a better ready task take over. A handle is a
// control block pointer, and where tcb_from_handle resolves it, null means the current task and a
// dead magic asserts. Where a switch must wait, vTaskYield leaves yield_pending set, and the calls
// that end a critical section or a scheduler suspension reach a preemption point at the outermost
// level. The scheduler start hands the calling thread to the configured run function or, on the
// real clock, parks it.
Tcb* tcb_from_handle(TaskHandle_t h) {
  Tcb* t = h ? reinterpret_cast<Tcb*>(h) : kern()->current;
  configASSERT(t != nullptr);
  configASSERT(t->magic == kTaskMagic);  // a deleted or never created task
  return t;
}

}  // namespace sim::rtos::detail

// ===========================================================================
// Public kernel interface

using namespace sim::rtos::detail;

// Weak, so a program can supply its own. dprintf writes straight to the descriptor, so the message
// is out before abort ends the process.
extern "C" __attribute__((weak)) void vAssertCalled(const char* file, int line) {
  dprintf(2, "FreeRTOS Assert: %s:%d\n", file, line);
  abort();
}


// The control block is built inside the caller's buffer, so buffer and stack must outlive the
// task. Once the scheduler runs, a new task of higher priority may run before this call returns.
TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth_words,
                               void* parameters, UBaseType_t priority, StackType_t* stack, StaticTask_t* buffer) {
  static_assert(sizeof(Tcb) <= sizeof(StaticTask_t), "StaticTask_t too small");
  check_caller();
  configASSERT(code && stack && buffer);
  configASSERT(priority < configMAX_PRIORITIES);
  configASSERT(!in_isr());
  Tcb* t = new (buffer) Tcb{};
  t->magic = kTaskMagic;
  // The two priorities start equal; vTaskPrioritySet later takes a difference between them as an
  // inherited priority.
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
  // The raw pointer stays valid after the move below, which passes on ownership and leaves the
  // Context where it is.
  t->context = ctx.get();
  kern()->contexts.push_back(std::move(ctx));
  ++kern()->task_count;
  make_ready(t);
  start_host_thread(t->context);
  if (scheduler_running()) yield_if_woken(t, nullptr);
  return reinterpret_cast<TaskHandle_t>(t);
}

// Another task's context is reaped at once. A task deleting itself still runs on the thread to be
// joined, so its context is queued and the CPU handed on.
void vTaskDelete(TaskHandle_t handle) {
  check_caller();
  configASSERT(!in_isr());
  Tcb* t = tcb_from_handle(handle);
  configASSERT(t != kern()->idle_task);
  list_remove(&t->state_node);
  list_remove(&t->event_node);
  t->state = TaskState::kDeleted;
  // From here tcb_from_handle asserts on this handle and eTaskGetState reports eDeleted.
  t->magic = kDeadMagic;
  --kern()->task_count;
  Context* c = t->context;
  // uxTaskGetSystemState skips contexts without a control block, so a task waiting to be reaped is
  // not listed.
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

// Leaving both lists ends a wait in progress, and its time-out with it. The task then stays on the
// forever list until a resume call makes it ready.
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
    // Suspending another task does not block the caller, so this check applies to self-suspension
    // alone.
    assert_may_block();
    schedule_away("suspend");
  }
}

// Suspensions are a state and not a count, so one resume undoes several. A task that is blocked or
// ready is left as it is.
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
  // The address of woken takes the place of the task form's null, so the handler gets the answer
  // and can request the switch itself.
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

// With *previous_wake 100, increment 10 and now 104, 4 ticks have passed and the task blocks for
// 6, until 110. With now 113 it returns pdFALSE at once, but *previous_wake still becomes 110, so
// the period keeps its phase.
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
  // Kind and object are copied before wake_task ends the wait, since the mutex holder is looked up
  // afterwards.
  const bool was_mutex_wait = t->wait_kind == WaitKind::kMutex;
  const void* object = t->wait_object;
  wake_task(t);
  // These flags make the interrupted call return its failure value, as if it had timed out.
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
  // Due ticks and interrupts are taken before the choice below, so tasks they make ready take part
  // in it.
  if (irq_deliverable()) enter_handler();
  // Moving to the tail lets equals go first: with A and B ready, A's yield leaves B, A. A task
  // alone at the top is picked again.
  list_remove(&self->state_node);
  list_push_back(&kern()->ready[self->priority], &self->state_node);
  kern()->yield_pending = false;
  switch_to(highest_ready(), "yield");
}

// Even this read may switch tasks. The sum is cut to 32 bits: an initial tick of 0xFFFFFFF0 plus
// 20 ticks reads 0x4.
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

// Null means eDeleted here, not the current task, and a dead handle does not assert. The magic is
// read from the control block, so its storage must still exist.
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
  // A boosted task keeps its boost when the new base is lower: with base 1 and inherited 3,
  // setting 2 changes the base alone at this step, while setting 5 takes effect at once.
  if (!inherited || priority > t->priority) set_priority(t, uint8_t(priority));
  recompute_priority(t);
  if (scheduler_running() && kernel_is_task_context() && !in_isr()) {
    Tcb* best = highest_ready();
    // Lowering the caller's own priority can leave another ready task above it, which then gets
    // the CPU.
    if (best && best != kern()->current && best->priority > kern()->current->priority) yield_if_woken(best, nullptr);
  }
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t handle) {
  Tcb* t = tcb_from_handle(handle);
  // Bytes are rounded up to words: with 4-byte words, 1030 bytes count as 258, leaving 766 of
  // 1024. Use past the size returns 0 instead of wrapping.
  uint64_t used_words = (check_stack(t) + sizeof(StackType_t) - 1) / sizeof(StackType_t);
  return used_words >= t->stack_words ? 0 : UBaseType_t(t->stack_words - used_words);
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t count, uint32_t* total_run_time) {
  UBaseType_t n = 0;
  for (auto& c : kern()->contexts) {
    Tcb* t = c->tcb;
    // Tasks beyond count are left out silently; the return value is the number of entries filled.
    if (t == nullptr || n >= count) continue;
    TaskStatus_t& s = status[n++];
    s.xHandle = reinterpret_cast<TaskHandle_t>(t);
    s.pcTaskName = t->name;
    s.xTaskNumber = t->task_number;
    s.eCurrentState = eTaskGetState(s.xHandle);
    s.uxCurrentPriority = t->priority;
    s.uxBasePriority = t->base_priority;
    // The current task's stretch since it was switched in is not yet in its counter, so it is
    // added here.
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
  // Before there is a current task, a null handle reads as null instead of asserting.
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
  // A switch inside the preemption point shows as a changed count once this task runs again.
  uint64_t switches_before = kern()->switch_count;
  preemption_point();
  return kern()->switch_count != switches_before ? pdTRUE : pdFALSE;
}

void vTaskEnterCritical(void) {
  check_caller();
  assert_not_in_handler();
  // Outside a running task the mask goes straight to the CPU register without a nesting count, so
  // there a single exit lifts it.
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
  // The mask is only ever tightened. Lower non-zero values mask more, so with a limit of 0x14 a
  // value of 0x08 stays, while 0 and 0x40 become 0x14.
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
    // pause returns after a handled signal, hence the loop. On the virtual clock without a run
    // function the call simply returns.
    for (;;) pause();
  }
}

