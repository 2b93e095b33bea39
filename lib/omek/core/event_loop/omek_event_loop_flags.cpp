// The loop's notification bits and the owner test, shared by the loop, its
// timers and the waking of subscriptions.
#include "cpu.h"
#include "omek_event_loop_internal.h"
#include "rtos.h"

void omek_event_loop_set_flags(OmekEventLoop* loop, uint32_t flags) {
  TaskHandle_t owner = static_cast<TaskHandle_t>(loop->thread_id);
  if (__get_IPSR() != 0) {
    BaseType_t woken = pdFALSE;
    xTaskGenericNotifyFromISR(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX, flags, eSetBits, nullptr, &woken);
    portYIELD_FROM_ISR(woken);
    return;
  }
  xTaskGenericNotify(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX, flags, eSetBits, nullptr);
}

bool omek_event_loop_is_owner(const OmekEventLoop* loop) {
  // An interrupt that preempted the owner sees the owner as the current
  // task, yet must not touch owner-only state.
  return __get_IPSR() == 0 && xTaskGetCurrentTaskHandle() == static_cast<TaskHandle_t>(loop->thread_id);
}
