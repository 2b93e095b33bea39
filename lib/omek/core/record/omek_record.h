// How services find and observe each other without knowing their start order:
//  - records: a global name -> pointer registry; a service publishes its
//    instance under a fixed name and any thread opens that name, blocking
//    until it has been published;
//  - OmekPubSub: a hub that broadcasts messages to subscribed callbacks;
//  - OmekState: one fixed-size value changed in place under a lock, whose
//    subscribers are called with the value on every change and once when
//    they subscribe.
// Threads only (every operation may block on a mutex; in an interrupt the
// mutex refuses and that is a fatal check). The registry owns its entries;
// a hub or a state belongs to its creator, and each owns its subscriptions
// until they are unsubscribed. Misuse is a fatal check, never a result.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Records.
//
// An entry exists from the first create or open of its name. Open counts a
// holder, then waits for the record to be Ready with the registry mutex
// released, so a thread waiting for one record never delays operations on
// any other. Every open that returned (with or without data) is paired with
// one close; an open that timed out counts nothing and is not closed.
//
// Names are compared by content, but the registry keeps the caller's
// pointer: a name must be a string with static lifetime.

// Bits of an entry's event flag. Released belongs to withdrawing a record
// while it is held, which this firmware does not do; it is never set.
typedef enum {
  OmekRecordFlagReady = 1,
  OmekRecordFlagReleased = 2,
} OmekRecordFlag;

// Creates the empty registry. Once at boot, before the scheduler starts
// (omek_init). A second call starts a new empty registry and abandons the
// old one; only a test that boots the core again may do that.
void omek_record_init(void);

// Publishes `data` (null allowed) under `name` and wakes every thread
// waiting to open it. Fatal checks: registry initialised, name non-null,
// the name not created yet (also when it was created with null data).
void omek_record_create(const char* name, void* data);

// omek_record_open_ex(name, OmekWaitForever): the published pointer, waiting
// as long as it takes. Null only for a record created with null data.
void* omek_record_open(const char* name);

// Counts one more holder of `name` and waits up to `timeout` ticks for the
// record to be created: the published pointer, or null on timeout (then the
// holder is not counted and nothing is to be closed). A record created with
// null data also returns null, so a time-out cannot be told from success:
// open such a record with omek_record_open. Fatal checks: registry
// initialised, name non-null, fewer than 65535 holders before this one.
void* omek_record_open_ex(const char* name, OmekWait timeout);

// Gives back one holder of `name`. Fatal checks: registry initialised, name
// non-null, the entry exists; more closes than opens is the fatal stop
// "Closed more times than opened".
void omek_record_close(const char* name);

// True once `name` has been created (and not destroyed since). A name that
// is only being waited for does not exist yet. Fatal checks: registry
// initialised, name non-null.
bool omek_record_exists(const char* name);

// Withdraws the record `name` so that its creator may release the data:
// true when it had no holder (no open without its close, nobody waiting)
// and its entry is gone, so the name may be created again; false, with
// nothing changed, while it is held. Fatal checks: registry initialised,
// name non-null, the record created. The firmware's own records are never
// destroyed.
bool omek_record_destroy(const char* name);

// ---------------------------------------------------------------------------
// Publish/subscribe hub.
//
// Callbacks run in the publishing thread with the hub's mutex held. The
// mutex is not recursive: a callback must not subscribe to, unsubscribe from
// or publish on the same hub, and any of these from inside its own callback
// (or from a thread that holds the hub) is a fatal check rather than a
// deadlock. The message pointer is valid only during the callback.

typedef struct OmekPubSub OmekPubSub;
typedef struct OmekPubSubSubscription OmekPubSubSubscription;
typedef void (*OmekPubSubCallback)(const void* message, void* context);

// An empty hub.
OmekPubSub* omek_pubsub_alloc(void);

// Frees the hub. Fatal checks: non-null, no subscription left, not called
// from one of its callbacks.
void omek_pubsub_free(OmekPubSub* hub);

// Adds callback(message, context) in front of the existing subscribers; the
// handle stays valid until it is unsubscribed. Fatal checks: hub and
// callback non-null; not from a callback of this hub.
OmekPubSubSubscription* omek_pubsub_subscribe(OmekPubSub* hub, OmekPubSubCallback callback, void* context);

// Removes and frees `subscription`; once this returns its callback is not
// running and never runs again. Fatal assertions: both non-null. Fatal
// checks: the handle is subscribed to this hub; not from a callback of this
// hub.
void omek_pubsub_unsubscribe(OmekPubSub* hub, OmekPubSubSubscription* subscription);

// Calls every subscriber with `message`, newest subscription first, in the
// calling thread. Fatal checks: hub non-null; not from a callback of this
// hub.
void omek_pubsub_publish(OmekPubSub* hub, void* message);

// ---------------------------------------------------------------------------
// Observable state.
//
// The lock of a state is its mutex, taken with a limit of 5000 ticks; not
// getting it in time is a fatal check in the waiting thread. Subscriber
// callbacks run with the lock held, in the thread that releases the state
// (or that subscribes); a callback must not call omek_state_get,
// omek_state_acquire, omek_state_release, omek_state_subscribe or
// omek_state_unsubscribe on the same state (a fatal check at once instead
// of a deadlock), and typically only posts an event to its own loop. The
// item pointer is valid only during the callback.

#define OMEK_STATE_LOCK_TIMEOUT_TICKS 5000u

typedef struct OmekState OmekState;
typedef struct OmekStateSub OmekStateSub;
typedef void (*OmekStateCallback)(const void* item, void* context);

// A state holding `item_size` zero bytes and no subscriber. Fatal check:
// 0 < item_size, and the object's size does not overflow.
OmekState* omek_state_alloc(size_t item_size);

// Frees the state. Fatal checks: non-null, no subscriber left, its lock not
// held by the caller.
void omek_state_free(OmekState* state);

// Takes the lock and returns the value for modification in place, valid
// until omek_state_release. Fatal checks: non-null, the caller does not hold
// the lock already, the lock taken within 5000 ticks.
void* omek_state_acquire(OmekState* state);

// Calls every subscriber with the value, oldest first, then gives the lock
// back. Notifies also when nothing changed. Fatal checks: non-null, the
// caller holds the lock (from omek_state_acquire).
void omek_state_release(OmekState* state);

// Copies the value (item_size bytes) to `item_out`. Fatal checks: both
// non-null, plus those of the lock.
void omek_state_get(OmekState* state, void* item_out);

// Appends callback(item, context) to the subscribers and calls it once with
// the current value before returning. The handle stays valid until
// omek_state_unsubscribe. Fatal checks: state and callback non-null, plus
// those of the lock.
OmekStateSub* omek_state_subscribe(OmekState* state, OmekStateCallback callback, void* context);

// Removes and frees the subscription; once this returns its callback is not
// running and never runs again. Fatal checks: non-null, plus those of the
// lock.
void omek_state_unsubscribe(OmekStateSub* sub);

#ifdef __cplusplus
}
#endif
