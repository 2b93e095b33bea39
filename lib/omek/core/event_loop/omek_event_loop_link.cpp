// Notification of an object's subscriptions, the half of the event loop that
// object operations call.
#include "omek_event_loop_link.h"

#include "omek_check.h"
#include "omek_kernel.h"

static_assert(sizeof(OmekEventLoopEvent) == sizeof(uint32_t), "events are 32-bit values");

void omek_event_loop_link_notify(OmekEventLoopLink* link, OmekEventLoopEvent event) {
  omek_assert(link);
  // The critical section keeps the slot read and the loop's waiting-list
  // update one step for an owner thread that is subscribing or
  // unsubscribing at the same time, and for interrupts.
  __OmekCriticalInfo info = __omek_critical_enter();
  switch (event) {
    case OmekEventLoopEventIn:
      if (link->item_in) omek_event_loop_item_notify(link->item_in);
      break;
    case OmekEventLoopEventOut:
      if (link->item_out) omek_event_loop_item_notify(link->item_out);
      break;
    default:
      omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
  }
  __omek_critical_exit(info);
}
