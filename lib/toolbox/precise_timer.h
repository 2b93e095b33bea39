// A time-out measured on the core's cycle counter (DWT CYCCNT, 180 cycles
// per microsecond), for busy-wait loops that must work where the tick does
// not run: interrupts, masked sections, before the scheduler starts. A timer
// is a plain value the caller keeps; nothing is allocated or owned. Any
// context may call these. The counter wraps every 2^32 cycles (about 23.9
// s); the unsigned difference keeps a timer right across one wrap, which is
// why a timeout must stay below one counter period.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  TimerDataIdxStart = 0,  // the cycle counter when the timer was created
  TimerDataIdxValue = 1,  // the timeout in cycles
  TimerDataIdxCount = 2,
} PreciseTimerDataIdx;

typedef struct {
  uint32_t data[TimerDataIdxCount];
} PreciseTimer;

// A timer that expires `timeout_us` microseconds from now. Fatal check:
// `timeout_us` < 0xFFFFFFFF / cycles per microsecond (23860929 at 180 MHz),
// so the timeout in cycles fits the counter.
PreciseTimer precise_timer_create(uint32_t timeout_us);

// True once the cycles elapsed since creation (unsigned, across a wrap)
// reach the timeout. A timeout of 0 is expired at once.
bool precise_timer_is_expired(PreciseTimer timer);

typedef bool (*PreciseTimerCondition)(void* context);

// Busy-waits until `condition(context)` is true or the timer expires: each
// round calls the condition, then tests expiry. Returns true only when the
// condition was true and the timer had not expired at that same round; a
// condition that turns true as the timer runs out counts as a timeout.
// Fatal check: `condition` non-null.
bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context);

#ifdef __cplusplus
}
#endif
