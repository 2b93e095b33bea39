// The event loop: its thread sleeps in it and runs, one at a time, the
// callbacks of subscribed queues, stream buffers and semaphores, of its timers
// (omek_event_loop_timer.h), of calls deferred to itself and of custom events.
// Every operation is for the owner thread, the one that allocated the loop (a
// fatal check otherwise), except omek_event_loop_stop and
// omek_event_loop_set_custom_event: any thread or interrupt. The loop owns its
// subscriptions, timers and deferred calls, not the objects it watches, which
// must be unsubscribed before the loop is freed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "omek_event_loop_link.h"
#include "omek_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OmekEventLoop OmekEventLoop;
typedef struct OmekMessageQueue OmekMessageQueue;
typedef struct OmekStreamBuffer OmekStreamBuffer;
typedef struct OmekSemaphore OmekSemaphore;
// The RTOS task handle of a thread (the same opaque pointer as the thread
// layer's id).
typedef void* OmekThreadId;

typedef enum {
  OmekEventLoopStateStopped = 0,
  OmekEventLoopStateRunning = 1,  // only inside omek_event_loop_run
} OmekEventLoopState;

// Signals delivered through the thread's signal slot. The loop answers Exit
// by stopping itself; it leaves the others to whoever else listens.
typedef enum {
  OmekSignalExit = 0,
  OmekSignalAboutToExit = 1,
  OmekSignalCustom = 100,  // and above
} OmekSignal;

// A subscribed object's event: `object` is the subscribed object.
typedef void (*OmekEventLoopEventCallback)(void* object, void* context);
// Accumulated custom-event bits, never 0.
typedef void (*OmekEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*OmekEventLoopPendingCallback)(void* context);
typedef void (*OmekEventLoopTickCallback)(void* context);

// A loop owned by the calling thread, stopped. Clears the thread's loop
// notification (a thread owns one loop at a time) and, when the thread has
// no signal callback, installs the loop's own, which stops the loop on
// OmekSignalExit. Fatal check: the caller is a thread of the thread layer.
OmekEventLoop* omek_event_loop_alloc(void);

// Frees a stopped loop: applies the queued timer requests first, drops the
// deferred calls without running them, and logs (Debug) notification bits
// nobody processed. Fatal checks: non-null, owner, stopped, every timer
// freed, no subscription left (waiting or not).
void omek_event_loop_free(OmekEventLoop* loop);

// Runs the loop in the owner thread until omek_event_loop_stop; one turn
// handles, in this order, one waiting subscription, the timer requests, the
// deferred calls and the custom events, then one expired timer or the tick.
// May be called again after it returned. Fatal checks: non-null, owner, not
// already running.
void omek_event_loop_run(OmekEventLoop* loop);

// Makes omek_event_loop_run return at its next wake-up; whatever else was
// signalled with it is kept for the next run. Any thread or interrupt.
// Fatal check: non-null.
void omek_event_loop_stop(OmekEventLoop* loop);

// Subscribe `object` for `event`: the direction (In: something to take, Out:
// room to put) optionally ORed with OmekEventLoopEventFlagEdge (one callback
// per notification instead of one per turn while the level holds) and
// OmekEventLoopEventFlagOnce (unsubscribed when the callback is called).
// callback(object, context) runs in the owner thread. A level subscription
// whose condition already holds is called on the next turn. Fatal checks:
// non-null loop, object and callback; owner; the object not yet subscribed
// in this loop; no other subscriber for that direction of the object;
// a valid direction and no unknown flag.
void omek_event_loop_subscribe_message_queue(OmekEventLoop* loop, OmekMessageQueue* queue, OmekEventLoopEvent event,
                                             OmekEventLoopEventCallback callback, void* context);
void omek_event_loop_subscribe_stream_buffer(OmekEventLoop* loop, OmekStreamBuffer* buffer, OmekEventLoopEvent event,
                                             OmekEventLoopEventCallback callback, void* context);
void omek_event_loop_subscribe_semaphore(OmekEventLoop* loop, OmekSemaphore* semaphore, OmekEventLoopEvent event,
                                         OmekEventLoopEventCallback callback, void* context);

// Removes the object's subscription; allowed inside that subscription's own
// callback. Fatal checks: non-null loop, owner, the object subscribed here.
void omek_event_loop_unsubscribe(OmekEventLoop* loop, void* object);

// Whether `object` has a subscription in this loop. Fatal checks: non-null,
// owner.
bool omek_event_loop_is_subscribed(OmekEventLoop* loop, void* object);

// Calls callback(context) on the loop's next turn, in order of queueing;
// calls queued by such a callback run in the same turn. Fatal checks:
// non-null loop and callback, owner.
void omek_event_loop_pend_callback(OmekEventLoop* loop, OmekEventLoopPendingCallback callback, void* context);

// Installs the receiver of custom events; bits posted before it are
// delivered on the next turn. Fatal checks: non-null loop and callback,
// owner.
void omek_event_loop_set_custom_event_callback(OmekEventLoop* loop, OmekEventLoopCustomCallback callback,
                                              void* context);

// ORs `events` into the loop's custom events; the callback receives all bits
// posted since its last call, in one call. Any thread or interrupt. Fatal
// check: non-null.
void omek_event_loop_set_custom_event(OmekEventLoop* loop, uint32_t events);

// A periodic tick: callback(context) every `interval` ticks, measured from
// this call (or from the start of omek_event_loop_run); a tick missed while
// the loop was busy is still delivered, on a later turn. A null callback
// removes the tick. Fatal checks: non-null loop, owner, interval > 0 with a
// callback.
void omek_event_loop_tick_set(OmekEventLoop* loop, uint32_t interval, OmekEventLoopTickCallback callback,
                              void* context);

#ifdef __cplusplus
}
#endif
