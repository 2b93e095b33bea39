// Timers that fire in an event loop's own thread, so their callbacks share
// the service's single-threaded state with its other callbacks (unlike the
// RTOS software timers of omek_sync.h, which run in the RTOS timer task).
// Every operation is for the loop's owner thread (a fatal check otherwise).
// Start, stop and free only record a request and wake the loop; the loop
// applies the last request made before its next turn, so is_running changes
// only then. The loop owns the timer's memory once it is freed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OmekEventLoop OmekEventLoop;
typedef struct OmekEventLoopTimer OmekEventLoopTimer;
typedef void (*OmekEventLoopTimerCallback)(void* context);

typedef enum {
  OmekEventLoopTimerTypeOnce = 0,
  OmekEventLoopTimerTypePeriodic = 1,
} OmekEventLoopTimerType;

// An inactive timer of `loop` that will call callback(context). Fatal
// checks: non-null loop and callback, owner, a valid type.
OmekEventLoopTimer* omek_event_loop_timer_alloc(OmekEventLoop* loop, OmekEventLoopTimerCallback callback,
                                                OmekEventLoopTimerType type, void* context);

// Requests a (re)start: once applied, the timer expires `interval` ticks
// later (a Once timer of 0 fires on the turn that applies it). A periodic
// timer then expires every `interval` ticks from that start; periods missed
// while the loop was busy are skipped, not replayed. Fatal checks: non-null,
// owner, not freed, interval > 0 for a periodic timer.
void omek_event_loop_timer_start(OmekEventLoopTimer* timer, uint32_t interval);

// Requests a stop. Fatal checks: non-null, owner, not freed.
void omek_event_loop_timer_stop(OmekEventLoopTimer* timer);

// Requests the release of the timer; the loop frees it on its next turn (or
// in omek_event_loop_free). The pointer must not be used afterwards. Fatal
// checks: non-null, owner, not freed already.
void omek_event_loop_timer_free(OmekEventLoopTimer* timer);

// Whether the timer counts down, as of the loop's last applied request.
// Fatal check: non-null.
bool omek_event_loop_timer_is_running(OmekEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
