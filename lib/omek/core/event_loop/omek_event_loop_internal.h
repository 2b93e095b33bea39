// The event loop's own structures, shared by its parts. Only the event loop
// and its tests include this.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "omek_event_loop_link.h"

typedef struct OmekEventLoop OmekEventLoop;

// Bits of the owner thread's notification index 2.
typedef enum {
  OmekEventLoopFlagEvent = 1,    // the waiting list is non-empty
  OmekEventLoopFlagStop = 2,
  OmekEventLoopFlagTimer = 4,    // timer requests queued
  OmekEventLoopFlagPending = 8,  // pending callbacks queued
  OmekEventLoopFlagCustom = 16,
} OmekEventLoopFlag;

#define OMEK_EVENT_LOOP_NOTIFICATION_INDEX 2

// One subscription. Linked into its loop's waiting list while it has an
// event to process.
struct OmekEventLoopItem {
  OmekEventLoop* owner;  // null once removed during its own callback
  OmekEventLoopEvent event;
  void* object;
  const OmekEventLoopContract* contract;
  void (*callback)(void* object, void* context);
  void* callback_context;
  OmekEventLoopItem* waiting_next;
  OmekEventLoopItem* waiting_prev;
  bool waiting;
};

// FIFO of items with an event to process.
typedef struct {
  OmekEventLoopItem* head;
  OmekEventLoopItem* tail;
} OmekEventLoopWaitingList;

struct OmekEventLoop {
  void* thread_id;  // the owner thread's RTOS task
  OmekEventLoopWaitingList waiting_list;
};

// Sets `flags` in the owner thread's loop notification (from a thread or an
// interrupt).
void omek_event_loop_set_flags(OmekEventLoop* loop, uint32_t flags);
