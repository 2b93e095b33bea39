// Software timers: an RTOS timer created in place, followed by the callback
// and its context. The RTOS timer's identity is the object, so one
// trampoline serves every timer. Commands travel through the timer task's
// queue in order; omek_timer_flush waits for that queue to drain up to the
// call, which is what makes freeing a timer safe against its callback.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

struct OmekTimer {
  StaticTimer_t container;
  OmekTimerCallback cb_func;
  void* cb_context;
};
static_assert(offsetof(OmekTimer, container) == 0, "the RTOS handle is the object's address");

static TimerHandle_t handle_of(OmekTimer* timer) { return (TimerHandle_t)timer; }

static void check_timer_caller(void) { omek_check(!omek_kernel_is_irq_or_masked()); }

// Runs in the timer task.
static void timer_trampoline(TimerHandle_t handle) {
  OmekTimer* timer = (OmekTimer*)pvTimerGetTimerID(handle);
  omek_check(timer);
  timer->cb_func(timer->cb_context);
}

OmekTimer* omek_timer_alloc(OmekTimerCallback callback, OmekTimerType type, void* context) {
  check_timer_caller();
  omek_check(callback);
  omek_check(type == OmekTimerTypeOnce || type == OmekTimerTypePeriodic);
  OmekTimer* timer = (OmekTimer*)omek_malloc(sizeof(OmekTimer));
  timer->cb_func = callback;
  timer->cb_context = context;
  // The period is a placeholder: every start sets the real one.
  TimerHandle_t handle = xTimerCreateStatic(nullptr, OmekWaitForever, type == OmekTimerTypePeriodic ? pdTRUE : pdFALSE,
                                            timer, timer_trampoline, &timer->container);
  omek_check(handle == handle_of(timer));
  return timer;
}

OmekStatus omek_timer_start(OmekTimer* timer, uint32_t ticks) {
  check_timer_caller();
  omek_check(timer);
  omek_check(ticks != OmekWaitForever);
  // The RTOS has no zero period.
  omek_check(ticks != 0);
  // Changing the period also (re)starts the timer from now.
  if (xTimerChangePeriod(handle_of(timer), ticks, portMAX_DELAY) != pdPASS) return OmekStatusErrorResource;
  return OmekStatusOk;
}

OmekStatus omek_timer_stop(OmekTimer* timer) {
  check_timer_caller();
  omek_check(timer);
  omek_check(xTimerStop(handle_of(timer), portMAX_DELAY) == pdPASS);
  return OmekStatusOk;
}

void omek_timer_free(OmekTimer* timer) {
  check_timer_caller();
  omek_check(timer);
  omek_check(xTimerDelete(handle_of(timer), portMAX_DELAY) == pdPASS);
  omek_timer_flush();
  omek_free(timer);
}

static const EventBits_t kFlushDone = 1u << 0;

// Runs in the timer task after every command queued before it. With the
// scheduler suspended, the waiter cannot run, delete the group and return
// before the set has finished with the group.
static void flush_done(void* group, uint32_t unused) {
  (void)unused;
  vTaskSuspendAll();
  xEventGroupSetBits((EventGroupHandle_t)group, kFlushDone);
  (void)xTaskResumeAll();
}

void omek_timer_flush(void) {
  check_timer_caller();
  // The timer task would wait for its own queue.
  omek_check(xTaskGetCurrentTaskHandle() != xTimerGetTimerDaemonTaskHandle());
  StaticEventGroup_t block;
  EventGroupHandle_t group = xEventGroupCreateStatic(&block);
  omek_check(xTimerPendFunctionCall(flush_done, group, 0, portMAX_DELAY) == pdPASS);
  EventBits_t bits = xEventGroupWaitBits(group, kFlushDone, pdFALSE, pdTRUE, portMAX_DELAY);
  omek_check(bits == kFlushDone);
  vEventGroupDelete(group);
}
