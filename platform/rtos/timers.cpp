// Software timers and pended calls of the simulated kernel. Every request
// becomes a command in the timer task's queue, which the timer task
// ("TimersSrv") carries out in order, so a command queued after another sees
// its effect. Expired timers run before the commands that arrive with them.
#include <new>

#include "kernel_internal.h"

using namespace sim::rtos::detail;

namespace {

// Start, stop, period and delete requests are stamped with the tick and queued by command and
// post, then applied by the timer task through carry_out. Only that task changes the active list,
// so the list needs no lock, and a successful return means queued, not done. The task sleeps on
// the queue until the earliest expiry, so one wait serves both commands and timers. Name, id,
// period and active state are accessed directly in the control block, bypassing the queue.
constexpr uint32_t kTimerMagic = 0x0e0e0e04;

struct TimerCB {
  // Equals kTimerMagic from creation until a delete is carried out; timer_of asserts on it.
  uint32_t magic;
  const char* name;
  TickType_t period;
  bool auto_reload;
  bool active;
  void* id;
  TimerCallbackFunction_t callback;
  uint64_t expiry;  // tick, without wrap
  ListNode node;    // in the active list, ordered by expiry
};

enum class Command : uint8_t { kStart, kStop, kChangePeriod, kDelete, kPend };

struct Message {
  Command command;
  TimerCB* timer;
  // Stamped before any wait for queue space, so time spent queued counts towards the period.
  uint64_t tick;  // when the command was given
  TickType_t period;
  PendedFunction_t function;
  void* parameter1;
  uint32_t parameter2;
};

StaticQueue_t queue_block;
Message queue_storage[configTIMER_QUEUE_LENGTH];
QueueHandle_t queue = nullptr;
List active;
TaskHandle_t timer_task = nullptr;

// Creates the queue on first use and empties the active list with it, so timers can be commanded
// before the timer task exists.
QueueHandle_t command_queue() {
  if (queue == nullptr) {
    queue = xQueueCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(Message), reinterpret_cast<uint8_t*>(queue_storage),
                               &queue_block);
    active.init();
  }
  return queue;
}

TimerCB* timer_of(TimerHandle_t h) {
  auto* t = reinterpret_cast<TimerCB*>(h);
  configASSERT(t != nullptr);
  configASSERT(t->magic == kTimerMagic);
  return t;
}

// Removing the node first lets a running timer be restarted without being linked twice. The <=
// places a timer behind those with an equal expiry, so timers due on the same tick run in the
// order they were inserted.
void insert_active(TimerCB* t) {
  list_remove(&t->node);
  ListNode* pos = active.head.next;
  while (pos != &active.head && SIM_CONTAINER_OF(pos, TimerCB, node)->expiry <= t->expiry) pos = pos->next;
  list_insert_before(pos, &t->node);
  t->active = true;
}

void deactivate(TimerCB* t) {
  list_remove(&t->node);
  t->active = false;
}

// Runs every timer due by now. A periodic timer that fell behind runs once
// per missed period, keeping its phase.
void run_expired() {
  for (;;) {
    ListNode* n = active.first();
    if (n == nullptr) return;
    TimerCB* t = SIM_CONTAINER_OF(n, TimerCB, node);
    if (t->expiry > tick64()) return;
    // The list is updated before the callback, so a one-shot timer already reads as inactive
    // inside it. With period 10, expiry 100 and the tick at 125, the callback runs for 100, 110
    // and 120, leaving expiry at 130.
    if (t->auto_reload) {
      t->expiry += t->period;
      insert_active(t);
    } else {
      deactivate(t);
    }
    t->callback(reinterpret_cast<TimerHandle_t>(t));
  }
}

void carry_out(const Message& m) {
  switch (m.command) {
    case Command::kPend: m.function(m.parameter1, m.parameter2); return;
    case Command::kChangePeriod:
    case Command::kStart:
      if (m.timer->magic != kTimerMagic) return;  // deleted before this command ran
      if (m.command == Command::kChangePeriod) m.timer->period = m.period;
      // Counts from the request, not from now: a start given at tick 100 with period 50 but
      // carried out at 130 expires at 150. A period change also starts a dormant timer.
      m.timer->expiry = m.tick + m.timer->period;
      insert_active(m.timer);
      return;
    case Command::kStop: deactivate(m.timer); return;
    case Command::kDelete:
      deactivate(m.timer);
      // Start and period commands still queued behind this one read the cleared magic, so the
      // timer's buffer must outlive them.
      m.timer->magic = 0;
      return;
  }
}

void timer_task_main(void*) {
  for (;;) {
    run_expired();
    TickType_t wait = portMAX_DELAY;
    if (ListNode* n = active.first()) {
      uint64_t expiry = SIM_CONTAINER_OF(n, TimerCB, node)->expiry;
      uint64_t now = tick64();
      // The difference fits TickType_t because an expiry lies at most one period ahead. Zero
      // covers a timer that fell due since run_expired: the queue is polled once and the loop
      // comes round.
      wait = expiry <= now ? 0 : TickType_t(expiry - now);
    }
    Message m;
    if (xQueueReceive(command_queue(), &m, wait) != pdPASS) continue;
    run_expired();
    // Empties the queue without blocking; timers falling due meanwhile run after the last waiting
    // command.
    do carry_out(m);
    while (xQueueReceive(command_queue(), &m, 0) == pdPASS);
  }
}

BaseType_t post(const Message& m, TickType_t ticks, BaseType_t* woken, bool from_isr) {
  if (from_isr) return xQueueGenericSendFromISR(command_queue(), &m, woken, queueSEND_TO_BACK);
  // Before the scheduler runs nothing may wait.
  if (!scheduler_running()) ticks = 0;
  return xQueueGenericSend(command_queue(), &m, ticks, queueSEND_TO_BACK);
}

BaseType_t command(TimerHandle_t h, Command c, TickType_t period, TickType_t ticks, BaseType_t* woken,
                   bool from_isr) {
  check_caller();
  Message m{c, timer_of(h), tick64(), period, nullptr, nullptr, 0};
  return post(m, ticks, woken, from_isr);
}

}  // namespace

namespace sim::rtos::detail {

extern "C" __attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                                     uint32_t* words) {
  static StaticTask_t timer_tcb;
  static StackType_t timer_stack[512];
  *tcb = &timer_tcb;
  *stack = timer_stack;
  *words = 512;
}

void timers_create_task() {
  command_queue();
  StaticTask_t* tcb;
  StackType_t* stack;
  uint32_t words;
  vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
  timer_task = xTaskCreateStatic(timer_task_main, configTIMER_SERVICE_TASK_NAME, words, nullptr,
                                 configTIMER_TASK_PRIORITY, stack, tcb);
}

// Dropping the handle is enough: the next command_queue call rebuilds the queue in the same
// storage and empties the list.
void timers_reset() {
  queue = nullptr;
  timer_task = nullptr;
}

// A task waits without limit for queue space; an interrupt gets a failure at once if the queue is
// full.
BaseType_t pend_to_timer_task(PendedFunction_t fn, void* a, uint32_t b, BaseType_t* woken, bool from_isr) {
  Message m{Command::kPend, nullptr, tick64(), 0, fn, a, b};
  return post(m, from_isr ? 0 : portMAX_DELAY, woken, from_isr);
}

}  // namespace sim::rtos::detail

TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                                 TimerCallbackFunction_t callback, StaticTimer_t* buffer) {
  static_assert(sizeof(TimerCB) <= sizeof(StaticTimer_t), "StaticTimer_t too small");
  check_caller();
  // A zero period would keep an auto-reload timer's expiry from advancing, and run_expired would
  // never return.
  configASSERT(buffer != nullptr && callback != nullptr && period > 0);
  command_queue();
  // The timer lives in the caller's buffer and begins inactive, outside the list.
  auto* t = new (buffer) TimerCB{};
  t->magic = kTimerMagic;
  t->name = name;
  t->period = period;
  t->auto_reload = auto_reload != pdFALSE;
  t->id = id;
  t->callback = callback;
  return reinterpret_cast<TimerHandle_t>(t);
}

BaseType_t xTimerStart(TimerHandle_t t, TickType_t ticks) {
  return command(t, Command::kStart, 0, ticks, nullptr, false);
}
// Starting an active timer already moves its expiry, so a reset needs no command of its own.
BaseType_t xTimerReset(TimerHandle_t t, TickType_t ticks) { return xTimerStart(t, ticks); }
BaseType_t xTimerStop(TimerHandle_t t, TickType_t ticks) {
  return command(t, Command::kStop, 0, ticks, nullptr, false);
}
BaseType_t xTimerChangePeriod(TimerHandle_t t, TickType_t period, TickType_t ticks) {
  configASSERT(period > 0);
  return command(t, Command::kChangePeriod, period, ticks, nullptr, false);
}
BaseType_t xTimerDelete(TimerHandle_t t, TickType_t ticks) {
  return command(t, Command::kDelete, 0, ticks, nullptr, false);
}
BaseType_t xTimerStartFromISR(TimerHandle_t t, BaseType_t* woken) {
  return command(t, Command::kStart, 0, 0, woken, true);
}
BaseType_t xTimerStopFromISR(TimerHandle_t t, BaseType_t* woken) {
  return command(t, Command::kStop, 0, 0, woken, true);
}

// A start or stop still in the queue does not show here yet.
BaseType_t xTimerIsTimerActive(TimerHandle_t t) { return timer_of(t)->active ? pdTRUE : pdFALSE; }
void* pvTimerGetTimerID(TimerHandle_t t) { return timer_of(t)->id; }
void vTimerSetTimerID(TimerHandle_t t, void* id) { timer_of(t)->id = id; }
const char* pcTimerGetName(TimerHandle_t t) { return timer_of(t)->name; }
TickType_t xTimerGetPeriod(TimerHandle_t t) { return timer_of(t)->period; }
// Null until timers_create_task has run, and again after timers_reset.
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { return timer_task; }

BaseType_t xTimerPendFunctionCall(PendedFunction_t fn, void* p1, uint32_t p2, TickType_t ticks) {
  check_caller();
  configASSERT(fn != nullptr);
  Message m{Command::kPend, nullptr, tick64(), 0, fn, p1, p2};
  return post(m, ticks, nullptr, false);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t fn, void* p1, uint32_t p2, BaseType_t* woken) {
  configASSERT(fn != nullptr);
  return pend_to_timer_task(fn, p1, p2, woken, true);
}
