// The event loop's own structures, shared by its parts (the loop, its timers
// and the waking of a subscription). Only the event loop and its tests
// include this; services use omek_event_loop.h and omek_event_loop_timer.h.
// Every field marked "critical section" is also touched by notifications
// from other threads and interrupts; the rest belongs to the owner thread.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_event_loop.h"
#include "omek_event_loop_link.h"
#include "omek_event_loop_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bits of the owner thread's notification index 2.
typedef enum {
  OmekEventLoopFlagEvent = 1,    // the waiting list is non-empty
  OmekEventLoopFlagStop = 2,
  OmekEventLoopFlagTimer = 4,    // timer requests queued
  OmekEventLoopFlagPending = 8,  // pending callbacks queued
  OmekEventLoopFlagCustom = 16,
} OmekEventLoopFlag;

#define OMEK_EVENT_LOOP_NOTIFICATION_INDEX 2
#define OMEK_EVENT_LOOP_FLAG_ALL                                                              \
  ((uint32_t)(OmekEventLoopFlagEvent | OmekEventLoopFlagStop | OmekEventLoopFlagTimer | \
              OmekEventLoopFlagPending | OmekEventLoopFlagCustom))

// Outcome of processing one waiting subscription.
typedef enum {
  OmekEventLoopProcessStatusComplete = 0,
  OmekEventLoopProcessStatusIncomplete = 1,  // the condition still holds
  OmekEventLoopProcessStatusFreeLater = 2,   // removed during its own callback
} OmekEventLoopProcessStatus;

// One subscription. Linked into its loop's waiting list while it has an
// event to process, and into its loop's map while subscribed.
struct OmekEventLoopItem {
  OmekEventLoop* owner;  // null once removed during its own callback
  OmekEventLoopEvent event;
  void* object;
  const OmekEventLoopContract* contract;
  OmekEventLoopEventCallback callback;
  void* callback_context;
  OmekEventLoopItem* waiting_next;  // critical section
  OmekEventLoopItem* waiting_prev;  // critical section
  bool waiting;                     // critical section
  OmekEventLoopItem* map_next;      // critical section
};

// FIFO of items with an event to process.
typedef struct {
  OmekEventLoopItem* head;
  OmekEventLoopItem* tail;
} OmekEventLoopWaitingList;

// The subscriptions of a loop, one per object, found by object address. A
// service has a handful of subscriptions, so a list searched from the front
// serves as the map.
typedef struct {
  OmekEventLoopItem* first;
} OmekEventLoopItemMap;

// One deferred call.
typedef struct OmekEventLoopPendingCall {
  OmekEventLoopPendingCallback callback;
  void* context;
  struct OmekEventLoopPendingCall* next;
} OmekEventLoopPendingCall;

// FIFO of deferred calls (owner thread only).
typedef struct {
  OmekEventLoopPendingCall* head;
  OmekEventLoopPendingCall* tail;
} OmekEventLoopPendingQueue;

// Intrusive lists of timers: the active list sorted by expiry and the FIFO
// of pending requests (owner thread only, insertion into the active list in
// the critical section).
typedef struct {
  OmekEventLoopTimer* head;
  OmekEventLoopTimer* tail;
} OmekEventLoopTimerList;

typedef enum {
  OmekEventLoopTimerRequestNone = 0,
  OmekEventLoopTimerRequestStart = 1,
  OmekEventLoopTimerRequestStop = 2,
  OmekEventLoopTimerRequestFree = 3,
} OmekEventLoopTimerRequest;

struct OmekEventLoopTimer {
  OmekEventLoop* owner;
  OmekEventLoopTimerCallback callback;
  void* context;
  uint32_t interval;       // current period, ticks
  uint32_t start_time;     // tick at which the current period began
  uint32_t next_interval;  // period for the pending Start
  OmekEventLoopTimer* list_prev;
  OmekEventLoopTimer* list_next;
  OmekEventLoopTimer* queue_prev;
  OmekEventLoopTimer* queue_next;
  uint8_t request;  // OmekEventLoopTimerRequest
  bool active;
  bool periodic;
};

struct OmekEventLoop {
  OmekThreadId thread_id;  // the owner thread's RTOS task
  volatile OmekEventLoopState state;
  OmekEventLoopItem* volatile current_item;  // whose callback runs now, else null
  OmekEventLoopItemMap tree;                 // critical section
  OmekEventLoopWaitingList waiting_list;     // critical section
  OmekEventLoopTimerList timer_list;
  OmekEventLoopTimerList timer_queue;
  OmekEventLoopPendingQueue pending_queue;
  struct {
    uint32_t interval;
    uint32_t prev_time;
    OmekEventLoopTickCallback callback;
    void* callback_context;
  } tick;
  struct {
    volatile uint32_t events;  // critical section
    OmekEventLoopCustomCallback callback;
    void* context;
  } custom;
};

// Sets `flags` in the owner thread's loop notification (from a thread or an
// interrupt).
void omek_event_loop_set_flags(OmekEventLoop* loop, uint32_t flags);

// Whether the caller is the loop's owner thread (never true in an
// interrupt, even one that preempted the owner).
bool omek_event_loop_is_owner(const OmekEventLoop* loop);

// The waiting list, always inside the critical section.
static inline void omek_event_loop_waiting_list_append(OmekEventLoopWaitingList* list, OmekEventLoopItem* item) {
  item->waiting_next = NULL;
  item->waiting_prev = list->tail;
  if (list->tail) list->tail->waiting_next = item;
  else list->head = item;
  list->tail = item;
  item->waiting = true;
}

static inline void omek_event_loop_waiting_list_remove(OmekEventLoopWaitingList* list, OmekEventLoopItem* item) {
  if (item->waiting_prev) item->waiting_prev->waiting_next = item->waiting_next;
  else list->head = item->waiting_next;
  if (item->waiting_next) item->waiting_next->waiting_prev = item->waiting_prev;
  else list->tail = item->waiting_prev;
  item->waiting_next = NULL;
  item->waiting_prev = NULL;
  item->waiting = false;
}

// Timers, for the loop's turn (owner thread):
// OmekWaitForever with no active timer, else the first timer's remaining
// time (0 when expired).
uint32_t omek_event_loop_get_timer_wait_time(OmekEventLoop* loop);
// Applies every queued request, oldest first.
void omek_event_loop_process_timer_queue(OmekEventLoop* loop);
// Fires at most one expired timer; true when one fired.
bool omek_event_loop_process_expired_timers(OmekEventLoop* loop);

#ifdef __cplusplus
}
#endif
