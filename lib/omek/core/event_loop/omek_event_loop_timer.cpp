// Event-loop timers: requests recorded by the owner thread, applied and fired
// by the loop's turn (omek_event_loop.cpp). Times are 32-bit tick counts;
// every difference is taken unsigned, so the wrap of the tick counter is
// harmless as long as an interval fits in 32 bits.
#include "omek_event_loop_timer.h"

#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop_internal.h"
#include "omek_kernel.h"

namespace {

uint32_t remaining_time(const OmekEventLoopTimer* timer, uint32_t now) {
  uint32_t elapsed = now - timer->start_time;
  return timer->interval > elapsed ? timer->start_time + timer->interval - now : 0;
}

bool is_expired(const OmekEventLoopTimer* timer, uint32_t now) { return now - timer->start_time >= timer->interval; }

// ---------------------------------------------------------------------------
// The active list (list links) and the request queue (queue links).

void list_remove(OmekEventLoopTimerList* list, OmekEventLoopTimer* timer) {
  if (timer->list_prev) timer->list_prev->list_next = timer->list_next;
  else list->head = timer->list_next;
  if (timer->list_next) timer->list_next->list_prev = timer->list_prev;
  else list->tail = timer->list_prev;
  timer->list_prev = nullptr;
  timer->list_next = nullptr;
}

// Links `timer` behind `after`, or at the front when `after` is null.
void list_insert_after(OmekEventLoopTimerList* list, OmekEventLoopTimer* after, OmekEventLoopTimer* timer) {
  timer->list_prev = after;
  timer->list_next = after ? after->list_next : list->head;
  if (timer->list_next) timer->list_next->list_prev = timer;
  else list->tail = timer;
  if (after) after->list_next = timer;
  else list->head = timer;
}

void queue_append(OmekEventLoopTimerList* queue, OmekEventLoopTimer* timer) {
  timer->queue_next = nullptr;
  timer->queue_prev = queue->tail;
  if (queue->tail) queue->tail->queue_next = timer;
  else queue->head = timer;
  queue->tail = timer;
}

void queue_remove(OmekEventLoopTimerList* queue, OmekEventLoopTimer* timer) {
  if (timer->queue_prev) timer->queue_prev->queue_next = timer->queue_next;
  else queue->head = timer->queue_next;
  if (timer->queue_next) timer->queue_next->queue_prev = timer->queue_prev;
  else queue->tail = timer->queue_prev;
  timer->queue_prev = nullptr;
  timer->queue_next = nullptr;
}

// Sorted by remaining time, soonest first; behind every timer with the same
// remaining time, so timers due together fire in the order they were
// scheduled. Walked from the back: a restarted timer usually goes last.
void insert_sorted(OmekEventLoop* loop, OmekEventLoopTimer* timer) {
  __OmekCriticalInfo critical = __omek_critical_enter();
  uint32_t now = omek_get_tick();
  uint32_t remaining = remaining_time(timer, now);
  OmekEventLoopTimer* at = loop->timer_list.tail;
  while (at != nullptr && remaining_time(at, now) > remaining) at = at->list_prev;
  list_insert_after(&loop->timer_list, at, timer);
  __omek_critical_exit(critical);
}

void remove_active(OmekEventLoop* loop, OmekEventLoopTimer* timer) {
  __OmekCriticalInfo critical = __omek_critical_enter();
  list_remove(&loop->timer_list, timer);
  __omek_critical_exit(critical);
}

void check_caller(const OmekEventLoopTimer* timer) {
  omek_check(timer != nullptr);
  omek_check(omek_event_loop_is_owner(timer->owner));
}

// Only the last request before the loop's turn counts, at the queue position
// of its own time.
void record_request(OmekEventLoopTimer* timer, OmekEventLoopTimerRequest request) {
  OmekEventLoop* loop = timer->owner;
  if (timer->request != OmekEventLoopTimerRequestNone) {
    omek_check(timer->request != OmekEventLoopTimerRequestFree);
    queue_remove(&loop->timer_queue, timer);
  }
  timer->request = request;
  queue_append(&loop->timer_queue, timer);
  omek_event_loop_set_flags(loop, OmekEventLoopFlagTimer);
}

}  // namespace

OmekEventLoopTimer* omek_event_loop_timer_alloc(OmekEventLoop* loop, OmekEventLoopTimerCallback callback,
                                                OmekEventLoopTimerType type, void* context) {
  omek_check(loop != nullptr);
  omek_check(omek_event_loop_is_owner(loop));
  omek_check(callback != nullptr);
  omek_check(static_cast<uint32_t>(type) <= OmekEventLoopTimerTypePeriodic);
  OmekEventLoopTimer* timer = static_cast<OmekEventLoopTimer*>(omek_malloc(sizeof(OmekEventLoopTimer)));
  timer->owner = loop;
  timer->callback = callback;
  timer->context = context;
  timer->periodic = type == OmekEventLoopTimerTypePeriodic;
  return timer;
}

void omek_event_loop_timer_start(OmekEventLoopTimer* timer, uint32_t interval) {
  check_caller(timer);
  // A period of 0 would be due again at the instant it fired: the loop
  // would fire it on every turn and never sleep, and skipping missed
  // periods would divide by it. Like a zero step period anywhere else in
  // the firmware, that is a caller's mistake.
  omek_check(!timer->periodic || interval > 0);
  timer->next_interval = interval;
  record_request(timer, OmekEventLoopTimerRequestStart);
}

void omek_event_loop_timer_stop(OmekEventLoopTimer* timer) {
  check_caller(timer);
  record_request(timer, OmekEventLoopTimerRequestStop);
}

void omek_event_loop_timer_free(OmekEventLoopTimer* timer) {
  check_caller(timer);
  record_request(timer, OmekEventLoopTimerRequestFree);
}

bool omek_event_loop_timer_is_running(OmekEventLoopTimer* timer) {
  omek_check(timer != nullptr);
  return timer->active;
}

uint32_t omek_event_loop_get_timer_wait_time(OmekEventLoop* loop) {
  OmekEventLoopTimer* first = loop->timer_list.head;
  if (first == nullptr) return OmekWaitForever;
  uint32_t remaining = remaining_time(first, omek_get_tick());
  // A full 32-bit interval must not turn into "wait for ever".
  return remaining == OmekWaitForever ? OmekWaitForever - 1 : remaining;
}

void omek_event_loop_process_timer_queue(OmekEventLoop* loop) {
  while (loop->timer_queue.head != nullptr) {
    OmekEventLoopTimer* timer = loop->timer_queue.head;
    queue_remove(&loop->timer_queue, timer);
    if (timer->active) remove_active(loop, timer);
    switch (timer->request) {
      case OmekEventLoopTimerRequestStart:
        timer->active = true;
        timer->interval = timer->next_interval;
        timer->start_time = omek_get_tick();
        timer->request = OmekEventLoopTimerRequestNone;
        insert_sorted(loop, timer);
        break;
      case OmekEventLoopTimerRequestStop:
        timer->active = false;
        timer->request = OmekEventLoopTimerRequestNone;
        break;
      case OmekEventLoopTimerRequestFree: omek_free(timer); break;
      default: omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
    }
  }
}

bool omek_event_loop_process_expired_timers(OmekEventLoop* loop) {
  OmekEventLoopTimer* timer = loop->timer_list.head;
  if (timer == nullptr) return false;
  uint32_t now = omek_get_tick();
  if (!is_expired(timer, now)) return false;
  // Its request is applied first, on the turn the Timer bit brings.
  if (timer->request == OmekEventLoopTimerRequestStop || timer->request == OmekEventLoopTimerRequestFree) return false;

  remove_active(loop, timer);
  if (timer->periodic) {
    // Missed periods are skipped, not replayed: the next expiry is the next
    // multiple of the interval after the original start. Start refuses a
    // periodic interval of 0.
    omek_assert(timer->interval > 0);
    uint32_t elapsed = now - timer->start_time;
    timer->start_time += elapsed / timer->interval * timer->interval;
    insert_sorted(loop, timer);
  } else {
    timer->active = false;
  }
  timer->callback(timer->context);
  return true;
}
