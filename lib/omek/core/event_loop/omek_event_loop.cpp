// The event loop: subscriptions, the loop's turn, deferred calls, custom
// events and the tick. Timers are in omek_event_loop_timer.cpp, the waking
// of a subscription in omek_event_loop_item.cpp.
#include "omek_event_loop.h"

#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop_internal.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_sync.h"
#include "omek_thread.h"
#include "rtos.h"

namespace {

constexpr const char* kTag = "OmekEventLoop";
constexpr uint32_t kKnownEventBits =
    OmekEventLoopEventMask | OmekEventLoopEventFlagEdge | OmekEventLoopEventFlagOnce;

OmekEventLoopEvent direction_of(OmekEventLoopEvent event) {
  return static_cast<OmekEventLoopEvent>(event & OmekEventLoopEventMask);
}

// The signal slot of the owner thread, installed by omek_event_loop_alloc.
bool loop_signal_callback(uint32_t signal, void* arg, void* context) {
  (void)arg;
  omek_assert(context != nullptr);
  if (signal != OmekSignalExit) return false;
  omek_event_loop_stop(static_cast<OmekEventLoop*>(context));
  return true;
}

// ---------------------------------------------------------------------------
// The map of subscriptions, inside the critical section.

OmekEventLoopItem** map_find_slot(OmekEventLoopItemMap* map, const void* object) {
  OmekEventLoopItem** slot = &map->first;
  while (*slot != nullptr && (*slot)->object != object) slot = &(*slot)->map_next;
  return slot;
}

void map_insert(OmekEventLoopItemMap* map, OmekEventLoopItem* item) {
  item->map_next = map->first;
  map->first = item;
}

// The removed item, or null when the object has none.
OmekEventLoopItem* map_remove(OmekEventLoopItemMap* map, const void* object) {
  OmekEventLoopItem** slot = map_find_slot(map, object);
  OmekEventLoopItem* item = *slot;
  if (item == nullptr) return nullptr;
  *slot = item->map_next;
  item->map_next = nullptr;
  return item;
}

// The link slot of a direction; any other value is a fatal stop.
OmekEventLoopItem** link_slot(OmekEventLoopLink* link, OmekEventLoopEvent direction) {
  switch (direction) {
    case OmekEventLoopEventIn: return &link->item_in;
    case OmekEventLoopEventOut: return &link->item_out;
    default: omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
  }
}

void subscribe(OmekEventLoop* loop, void* object, const OmekEventLoopContract* contract, OmekEventLoopEvent event,
               OmekEventLoopEventCallback callback, void* context) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  omek_check(object != nullptr);
  omek_check(callback != nullptr);
  omek_assert(contract != nullptr);
  // A flag the loop does not know would be silently ignored.
  omek_check((event & ~kKnownEventBits) == 0);

  __OmekCriticalInfo critical = __omek_critical_enter();
  omek_check(*map_find_slot(&loop->tree, object) == nullptr);
  OmekEventLoopItem* item = static_cast<OmekEventLoopItem*>(omek_malloc(sizeof(OmekEventLoopItem)));
  item->owner = loop;
  item->event = event;
  item->object = object;
  item->contract = contract;
  item->callback = callback;
  item->callback_context = context;
  map_insert(&loop->tree, item);

  OmekEventLoopEvent direction = direction_of(event);
  OmekEventLoopItem** slot = link_slot(contract->get_link(object), direction);
  omek_check(*slot == nullptr);
  *slot = item;
  if ((event & OmekEventLoopEventFlagEdge) == 0 && contract->get_level(object, direction)) {
    omek_event_loop_item_notify(item);
  }
  __omek_critical_exit(critical);
}

// ---------------------------------------------------------------------------
// One turn's parts.

// Calls the item's callback if its event calls for it.
OmekEventLoopProcessStatus call_item(OmekEventLoop* loop, OmekEventLoopItem* item) {
  OmekEventLoopEvent direction = direction_of(item->event);
  bool once = (item->event & OmekEventLoopEventFlagOnce) != 0;
  if (item->event & OmekEventLoopEventFlagEdge) {
    if (once) omek_event_loop_unsubscribe(loop, item->object);
    item->callback(item->object, item->callback_context);
    return OmekEventLoopProcessStatusComplete;
  }
  // A stale notification (the condition is gone by now) delivers nothing, so
  // a one-shot subscription must stay until a callback is really made:
  // test the level before the Once flag removes the subscription.
  if (!item->contract->get_level(item->object, direction)) return OmekEventLoopProcessStatusComplete;
  // Removed before the callback so that the callback may subscribe the
  // object again.
  if (once) omek_event_loop_unsubscribe(loop, item->object);
  item->callback(item->object, item->callback_context);
  // Unsubscribed during the callback (or by the Once flag): the object may
  // already be freed, so its level must not be read again.
  if (item->owner == nullptr) return OmekEventLoopProcessStatusFreeLater;
  return item->contract->get_level(item->object, direction) ? OmekEventLoopProcessStatusIncomplete
                                                             : OmekEventLoopProcessStatusComplete;
}

OmekEventLoopProcessStatus process_item(OmekEventLoop* loop, OmekEventLoopItem* item) {
  loop->current_item = item;
  OmekEventLoopProcessStatus status = call_item(loop, item);
  loop->current_item = nullptr;
  if (item->owner == nullptr) return OmekEventLoopProcessStatusFreeLater;
  return status;
}

// One item per turn: ready subscriptions take turns with each other and
// with the loop's timers, deferred calls and custom events.
void process_waiting_list(OmekEventLoop* loop) {
  __OmekCriticalInfo critical = __omek_critical_enter();
  OmekEventLoopItem* item = loop->waiting_list.head;
  if (item != nullptr) omek_event_loop_waiting_list_remove(&loop->waiting_list, item);
  __omek_critical_exit(critical);
  if (item == nullptr) return;

  switch (process_item(loop, item)) {
    case OmekEventLoopProcessStatusComplete: break;
    case OmekEventLoopProcessStatusIncomplete: omek_event_loop_item_notify(item); break;
    case OmekEventLoopProcessStatusFreeLater: omek_free(item); break;
    default: omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
  }

  critical = __omek_critical_enter();
  if (loop->waiting_list.head != nullptr) omek_event_loop_set_flags(loop, OmekEventLoopFlagEvent);
  __omek_critical_exit(critical);
}

void process_pending_callbacks(OmekEventLoop* loop) {
  OmekEventLoopPendingQueue* queue = &loop->pending_queue;
  while (queue->head != nullptr) {
    OmekEventLoopPendingCall* call = queue->head;
    call->callback(call->context);
    // Read after the call: calls it queued were linked behind it.
    queue->head = call->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    omek_free(call);
  }
}

void process_custom_events(OmekEventLoop* loop) {
  if (loop->custom.callback == nullptr) return;
  __OmekCriticalInfo critical = __omek_critical_enter();
  uint32_t events = loop->custom.events;
  loop->custom.events = 0;
  __omek_critical_exit(critical);
  // Bits posted between the wake-up and the read above were delivered with
  // this turn's read; the Custom bit they set then finds nothing.
  if (events == 0) return;
  loop->custom.callback(events, loop->custom.context);
}

uint32_t tick_remaining(const OmekEventLoop* loop, uint32_t now) {
  uint32_t elapsed = now - loop->tick.prev_time;
  return loop->tick.interval > elapsed ? loop->tick.prev_time + loop->tick.interval - now : 0;
}

void process_tick(OmekEventLoop* loop) {
  if (loop->tick.callback == nullptr) return;
  uint32_t elapsed = omek_get_tick() - loop->tick.prev_time;
  if (elapsed < loop->tick.interval) return;
  loop->tick.prev_time += loop->tick.interval;
  loop->tick.callback(loop->tick.callback_context);
}

uint32_t wait_time(const OmekEventLoop* loop) {
  uint32_t timeout = omek_event_loop_get_timer_wait_time(const_cast<OmekEventLoop*>(loop));
  if (loop->tick.callback == nullptr) return timeout;
  uint32_t tick = tick_remaining(loop, omek_get_tick());
  return tick < timeout ? tick : timeout;
}

}  // namespace

// ---------------------------------------------------------------------------

OmekEventLoop* omek_event_loop_alloc(void) {
  OmekThread* thread = omek_thread_get_current();
  omek_check(thread != nullptr);
  OmekEventLoop* loop = static_cast<OmekEventLoop*>(omek_malloc(sizeof(OmekEventLoop)));
  loop->thread_id = omek_thread_get_current_id();
  loop->state = OmekEventLoopStateStopped;
  TaskHandle_t owner = static_cast<TaskHandle_t>(loop->thread_id);
  xTaskGenericNotifyStateClear(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX);
  ulTaskGenericNotifyValueClear(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX, 0xFFFFFFFFu);
  if (omek_thread_get_signal_callback(thread) == nullptr) {
    omek_thread_set_signal_callback(thread, loop_signal_callback, loop);
  }
  return loop;
}

void omek_event_loop_free(OmekEventLoop* loop) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  omek_check(loop->state == OmekEventLoopStateStopped);

  OmekThread* thread = omek_thread_get_current();
  if (thread != nullptr && omek_thread_get_signal_callback(thread) == loop_signal_callback &&
      thread->signal_context == loop) {
    omek_thread_set_signal_callback(thread, nullptr, nullptr);
  }

  // Releases the timers whose Free is still queued.
  omek_event_loop_process_timer_queue(loop);
  omek_check(loop->timer_list.head == nullptr);
  __OmekCriticalInfo critical = __omek_critical_enter();
  bool waiting = loop->waiting_list.head != nullptr;
  // A subscription left behind would keep its object's link pointing into
  // this loop: the object's next notification would write to freed memory.
  bool subscribed = loop->tree.first != nullptr;
  __omek_critical_exit(critical);
  omek_check(!waiting);
  omek_check(!subscribed);

  while (loop->pending_queue.head != nullptr) {
    OmekEventLoopPendingCall* call = loop->pending_queue.head;
    loop->pending_queue.head = call->next;
    omek_free(call);
  }
  loop->pending_queue.tail = nullptr;

  TaskHandle_t owner = static_cast<TaskHandle_t>(loop->thread_id);
  critical = __omek_critical_enter();
  uint32_t bits = ulTaskGenericNotifyValueClear(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX, 0xFFFFFFFFu);
  xTaskGenericNotifyStateClear(owner, OMEK_EVENT_LOOP_NOTIFICATION_INDEX);
  __omek_critical_exit(critical);
  if (bits != 0) OMEK_LOG_D(kTag, "Some events were not processed: 0x%lx", (unsigned long)bits);

  omek_free(loop);
}

void omek_event_loop_run(OmekEventLoop* loop) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  // A run from inside one of this loop's callbacks would process items
  // under the running callback's feet.
  omek_check(loop->state == OmekEventLoopStateStopped);
  if (loop->tick.callback != nullptr) loop->tick.prev_time = omek_get_tick();
  loop->state = OmekEventLoopStateRunning;

  for (;;) {
    uint32_t bits = 0;
    BaseType_t notified = xTaskGenericNotifyWait(OMEK_EVENT_LOOP_NOTIFICATION_INDEX, 0, OMEK_EVENT_LOOP_FLAG_ALL,
                                                 &bits, wait_time(loop));
    if (notified == pdTRUE) {
      if (bits & OmekEventLoopFlagStop) {
        loop->state = OmekEventLoopStateStopped;
        // The wait cleared every bit. What came with the stop is not handled
        // by this run, but its bits go back so that the next run handles it
        // (a waiting item or a deferred call would otherwise sleep until
        // something else woke the loop) and omek_event_loop_free sees it.
        uint32_t kept = bits & OMEK_EVENT_LOOP_FLAG_ALL & ~(uint32_t)OmekEventLoopFlagStop;
        if (kept != 0) omek_event_loop_set_flags(loop, kept);
        return;
      }
      if (bits & OmekEventLoopFlagEvent) process_waiting_list(loop);
      if (bits & OmekEventLoopFlagTimer) omek_event_loop_process_timer_queue(loop);
      if (bits & OmekEventLoopFlagPending) process_pending_callbacks(loop);
      if (bits & OmekEventLoopFlagCustom) process_custom_events(loop);
    }
    if (!omek_event_loop_process_expired_timers(loop)) process_tick(loop);
  }
}

void omek_event_loop_stop(OmekEventLoop* loop) {
  omek_check(loop != nullptr);
  omek_event_loop_set_flags(loop, OmekEventLoopFlagStop);
}

void omek_event_loop_subscribe_message_queue(OmekEventLoop* loop, OmekMessageQueue* queue, OmekEventLoopEvent event,
                                             OmekEventLoopEventCallback callback, void* context) {
  subscribe(loop, queue, &omek_message_queue_event_loop_contract, event, callback, context);
}

void omek_event_loop_subscribe_stream_buffer(OmekEventLoop* loop, OmekStreamBuffer* buffer, OmekEventLoopEvent event,
                                             OmekEventLoopEventCallback callback, void* context) {
  subscribe(loop, buffer, &omek_stream_buffer_event_loop_contract, event, callback, context);
}

void omek_event_loop_subscribe_semaphore(OmekEventLoop* loop, OmekSemaphore* semaphore, OmekEventLoopEvent event,
                                         OmekEventLoopEventCallback callback, void* context) {
  subscribe(loop, semaphore, &omek_semaphore_event_loop_contract, event, callback, context);
}

void omek_event_loop_unsubscribe(OmekEventLoop* loop, void* object) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  __OmekCriticalInfo critical = __omek_critical_enter();
  OmekEventLoopItem* item = map_remove(&loop->tree, object);
  omek_check(item != nullptr);
  omek_check(item->owner == loop);

  OmekEventLoopItem** slot = link_slot(item->contract->get_link(object), direction_of(item->event));
  omek_check(*slot == item);
  *slot = nullptr;
  if (item->waiting) omek_event_loop_waiting_list_remove(&loop->waiting_list, item);

  if (item == loop->current_item) {
    // Its callback is running: the turn frees it when the callback returns.
    omek_assert(!item->waiting);
    item->owner = nullptr;
  } else {
    omek_assert(!item->waiting);
    omek_free(item);
  }
  __omek_critical_exit(critical);
}

bool omek_event_loop_is_subscribed(OmekEventLoop* loop, void* object) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  __OmekCriticalInfo critical = __omek_critical_enter();
  bool found = *map_find_slot(&loop->tree, object) != nullptr;
  __omek_critical_exit(critical);
  return found;
}

void omek_event_loop_pend_callback(OmekEventLoop* loop, OmekEventLoopPendingCallback callback, void* context) {
  omek_check(loop != nullptr);
  omek_check(callback != nullptr);
  // The queue has no lock: only the owner may touch it.
  omek_check(omek_event_loop_is_owner(loop));
  auto* call = static_cast<OmekEventLoopPendingCall*>(omek_malloc(sizeof(OmekEventLoopPendingCall)));
  call->callback = callback;
  call->context = context;
  OmekEventLoopPendingQueue* queue = &loop->pending_queue;
  if (queue->tail != nullptr) queue->tail->next = call;
  else queue->head = call;
  queue->tail = call;
  omek_event_loop_set_flags(loop, OmekEventLoopFlagPending);
}

void omek_event_loop_set_custom_event_callback(OmekEventLoop* loop, OmekEventLoopCustomCallback callback,
                                              void* context) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  omek_check(callback != nullptr);
  loop->custom.callback = callback;
  loop->custom.context = context;
  __OmekCriticalInfo critical = __omek_critical_enter();
  bool accumulated = loop->custom.events != 0;
  __omek_critical_exit(critical);
  if (accumulated) omek_event_loop_set_flags(loop, OmekEventLoopFlagCustom);
}

void omek_event_loop_set_custom_event(OmekEventLoop* loop, uint32_t events) {
  omek_check(loop != nullptr);
  __OmekCriticalInfo critical = __omek_critical_enter();
  loop->custom.events = loop->custom.events | events;
  __omek_critical_exit(critical);
  omek_event_loop_set_flags(loop, OmekEventLoopFlagCustom);
}

void omek_event_loop_tick_set(OmekEventLoop* loop, uint32_t interval, OmekEventLoopTickCallback callback,
                              void* context) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  // An interval of 0 would be due on every turn for ever: the loop would
  // never sleep again.
  omek_check(callback == nullptr || interval > 0);
  loop->tick.interval = interval;
  loop->tick.callback = callback;
  loop->tick.callback_context = context;
  // Measured from now, also when set from a callback of a running loop
  // (from a stale prev_time it would fire once per turn until caught up).
  loop->tick.prev_time = omek_get_tick();
}
