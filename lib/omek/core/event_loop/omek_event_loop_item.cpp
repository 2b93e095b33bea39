// Waking a subscription: the item joins its loop's waiting list (once) and
// the loop's owner thread is told there is an event.
#include "cpu.h"
#include "omek_check.h"
#include "omek_event_loop_internal.h"
#include "omek_kernel.h"
#include "rtos.h"

static void waiting_list_append(OmekEventLoopWaitingList* list, OmekEventLoopItem* item) {
  item->waiting_next = nullptr;
  item->waiting_prev = list->tail;
  if (list->tail) list->tail->waiting_next = item;
  else list->head = item;
  list->tail = item;
  item->waiting = true;
}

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

void omek_event_loop_item_notify(OmekEventLoopItem* item) {
  omek_assert(item != nullptr);
  __OmekCriticalInfo critical = __omek_critical_enter();
  omek_assert(item->owner != nullptr);
  OmekEventLoop* loop = item->owner;
  if (!item->waiting) waiting_list_append(&loop->waiting_list, item);
  __omek_critical_exit(critical);
  // Set even when the item was already waiting: the loop may be about to
  // sleep after taking the previous bit.
  omek_event_loop_set_flags(loop, OmekEventLoopFlagEvent);
}
