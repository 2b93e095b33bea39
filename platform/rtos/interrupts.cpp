// Interrupts and handler mode: selection of the pending interrupt, the
// handler-mode thread that runs the handlers and returns the CPU, the NVIC
// registers, and the peripheral side (raising interrupts, model events,
// external activity), which any host thread may call.
#include <pthread.h>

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
// Interrupts

static bool irq_masked(uint32_t priority, uint32_t primask, uint32_t basepri) {
  return primask != 0 || (basepri != 0 && priority >= basepri);
}

// Highest-priority pending, enabled and unmasked interrupt, or -1.
static int next_irq(uint32_t primask, uint32_t basepri) {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  if (!kern()->harness_calls.empty()) return kHarnessIrq;
  Kernel* k = kern();
  int best = -1;
  uint32_t best_priority = 0;
  // SysTick first: it wins a tie by its lower exception number.
  if (k->systick_pending && !irq_masked(k->systick_priority, primask, basepri)) {
    best = kSysTickIrq;
    best_priority = k->systick_priority;
  }
  for (int w = 0; w < (CPU_IRQ_COUNT + 31) / 32; ++w) {
    for (uint32_t bits = k->irq_pending[w]; bits != 0; bits &= bits - 1) {
      int n = w * 32 + __builtin_ctz(bits);
      if (!k->irq_enabled[n] || irq_masked(k->irq_priority[n], primask, basepri)) continue;
      // Lines in ascending order: the first of equal priority wins.
      if (best < 0 || k->irq_priority[n] < best_priority) {
        best = n;
        best_priority = k->irq_priority[n];
      }
    }
  }
  if (best == kSysTickIrq) k->systick_pending = false;
  else if (best >= 0) k->irq_pending[best / 32] &= ~(1u << (best % 32));
  return best;
}

// With io_mutex held: a harness call, or an interrupt that is pending,
// enabled and not masked for the current task.
bool irq_deliverable_locked() {
  if (!kern()->harness_calls.empty()) return true;
  Tcb* t = kern()->current;
  if (kern()->systick_pending && !irq_masked(kern()->systick_priority, t->primask, t->basepri)) return true;
  for (int w = 0; w < (CPU_IRQ_COUNT + 31) / 32; ++w) {
    for (uint32_t bits = kern()->irq_pending[w]; bits != 0; bits &= bits - 1) {
      int n = w * 32 + __builtin_ctz(bits);
      if (kern()->irq_enabled[n] && !irq_masked(kern()->irq_priority[n], t->primask, t->basepri)) return true;
    }
  }
  return false;
}

bool irq_deliverable() {
  if (!kern()->any_irq_pending.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  return irq_deliverable_locked();
}

static void refresh_pending_flag() {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  bool any = !kern()->harness_calls.empty() || kern()->systick_pending;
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
    kern()->handler_basepri = 0;
    if (irq == kSysTickIrq) {
      kern()->active_exception = CPU_EXCEPTION_SYSTICK;
      if (kern()->systick_vector) kern()->systick_vector();
      else xPortSysTickHandler();
    } else {
      kern()->active_exception = CPU_EXCEPTION_IRQ0 + uint32_t(irq);
      if (kern()->vectors[irq]) kern()->vectors[irq]();
    }
    kern()->active_exception = 0;
  }
  refresh_pending_flag();
}

// Handler mode: the handler thread takes the token, runs the pending
// interrupts one after the other (no nesting), then returns the CPU to the
// interrupted task or to a task the handlers readied.
void enter_handler() { handoff(&kern()->handler); }

void* handler_main(void*) {
  tl_context = &kern()->handler;
  cpu_thread_setup();
  park(&kern()->handler);
  host_delay_for_tests();
  for (;;) {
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
    handoff(next->context);
  }
  return nullptr;
}


}  // namespace sim::rtos::detail

using namespace sim::rtos::detail;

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
  note_first_event_locked(kern());
  kern()->wake_cv.notify_all();
  return id;
}

void cancel_event(uint64_t id) {
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  for (auto it = kern()->events.begin(); it != kern()->events.end(); ++it)
    if (it->second.id == id) {
      kern()->events.erase(it);
      note_first_event_locked(kern());
      return;
    }
}

}  // namespace sim::cpu

// ===========================================================================
// NVIC (the token holder configures it; pending bits are shared with
// peripheral threads under io_mutex)

static bool valid_irq(IRQn_Type irq) { return irq >= 0 && irq < CPU_IRQ_COUNT; }

void NVIC_SetVector(IRQn_Type irq, void (*handler)(void)) {
  if (irq == kSysTickIrqn) {
    kern()->systick_vector = handler;
    return;
  }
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
  if (irq == kSysTickIrqn) {
    kern()->systick_priority = uint8_t(priority);
    return;
  }
  configASSERT(valid_irq(irq));
  std::lock_guard<std::mutex> lock(kern()->io_mutex);
  kern()->irq_priority[irq] = uint8_t(priority);
}

uint32_t NVIC_GetPriority(IRQn_Type irq) {
  if (irq == kSysTickIrqn) return kern()->systick_priority;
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
