// The meeting point of the event loop and the objects it watches: the event
// directions, the link every subscribable object embeds, and the contract
// through which the loop finds an object's link and tests its fill level.
// Objects call omek_event_loop_link_notify from any thread or interrupt after
// an operation changed their level. The link owns nothing: its slots point at
// subscriptions owned by event loops. The contracts of the message queue,
// stream buffer and semaphore are defined with those objects (omek_sync.h).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// An event is one direction, optionally ORed with flags.
typedef enum {
  OmekEventLoopEventIn = 0x00000001u,          // something to take (messages, bytes, count)
  OmekEventLoopEventOut = 0x00000002u,         // room to put
  OmekEventLoopEventMask = 0x00000003u,        // the direction bits
  OmekEventLoopEventFlagEdge = 0x00000004u,    // fire on each notification, not on the level
  OmekEventLoopEventFlagOnce = 0x00000008u,    // unsubscribe after the first callback
  OmekEventLoopEventFlagMask = 0xFFFFFFFCu,    // the flag bits
  OmekEventLoopEventReserved = 0xFFFFFFFFu,
} OmekEventLoopEvent;

// One subscription of an event loop; defined by the event loop itself.
typedef struct OmekEventLoopItem OmekEventLoopItem;

// Embedded in every subscribable object. Each slot holds the one
// subscription of its direction in the whole system, null when none.
typedef struct {
  OmekEventLoopItem* item_in;
  OmekEventLoopItem* item_out;
} OmekEventLoopLink;

// The object's embedded link. Never null for a live object.
typedef OmekEventLoopLink* (*OmekEventLoopContractGetLink)(void* object);
// Whether the condition of `direction` (In or Out, no flags) holds now; any
// other value is a fatal stop.
typedef bool (*OmekEventLoopContractGetLevel)(void* object, OmekEventLoopEvent direction);

// One constant per object kind.
typedef struct {
  OmekEventLoopContractGetLink get_link;
  OmekEventLoopContractGetLevel get_level;
} OmekEventLoopContract;

// Wakes the subscription of `event`'s direction, if any: In notifies
// item_in, Out notifies item_out, inside a critical section. Any context.
// Fatal assertion: `link` is not null; any other `event` is a fatal stop.
void omek_event_loop_link_notify(OmekEventLoopLink* link, OmekEventLoopEvent event);

// Queues `item` on its loop's waiting list and wakes the loop. Provided by
// the event loop; called only for a non-null item, inside a critical
// section, from any context.
void omek_event_loop_item_notify(OmekEventLoopItem* item);

#ifdef __cplusplus
}
#endif
