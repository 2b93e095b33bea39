/*
 * Stores a timeout as a start count and a length in cycles, and judges expiry from the live
 * counter by unsigned difference, so a timer needs no update while it runs.
 */
#include "precise_timer.h"

#include "cpu.h"
#include "omek_check.h"

PreciseTimer precise_timer_create(uint32_t timeout_us) {
  omek_check(timeout_us < 0xFFFFFFFFu / CPU_CYCLES_PER_US);
  PreciseTimer timer;
  timer.data[TimerDataIdxStart] = DWT->CYCCNT;
  timer.data[TimerDataIdxValue] = timeout_us * CPU_CYCLES_PER_US;
  return timer;
}

bool precise_timer_is_expired(PreciseTimer timer) {
  const uint32_t elapsed = DWT->CYCCNT - timer.data[TimerDataIdxStart];
  return elapsed >= timer.data[TimerDataIdxValue];
}

bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context) {
  omek_check(condition);
  for (;;) {
    // The condition is sampled before the clock, so a condition that is slow enough to use up the
    // timeout yields false even when it reports true.
    const bool done = condition(context);
    const bool expired = precise_timer_is_expired(timer);
    if (done) return !expired;
    if (expired) return false;
  }
}
