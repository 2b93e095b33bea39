// Waking a subscription: the item joins its loop's waiting list (once) and
// the loop's owner thread is told there is an event. Alone in its file so a
// test that records notifications can provide its own version.
#include "omek_check.h"
#include "omek_event_loop_internal.h"
#include "omek_kernel.h"

void omek_event_loop_item_notify(OmekEventLoopItem* item) {
  omek_assert(item != nullptr);
  __OmekCriticalInfo critical = __omek_critical_enter();
  omek_assert(item->owner != nullptr);
  OmekEventLoop* loop = item->owner;
  if (!item->waiting) omek_event_loop_waiting_list_append(&loop->waiting_list, item);
  __omek_critical_exit(critical);
  // Set even when the item was already waiting: the loop may be about to
  // sleep after taking the previous bit.
  omek_event_loop_set_flags(loop, OmekEventLoopFlagEvent);
}
