// The cycle-counter timer on a booted core in virtual time: every read of
// the counter costs a microsecond there, so busy-waits end and the figures
// below are the simulated core's, not the host's.
#include "precise_timer.h"

#include <atomic>
#include <string>

#include "core_fixture.h"
#include "cpu.h"
#include "omek_kernel.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using ToolboxPreciseTimer = CoreTest;

namespace {
// The check in precise_timer_create is a strict less-than, so the largest accepted timeout is one
// below the quotient: 4294967295 / 180 = 23860929, which gives 23860928.
constexpr uint32_t kLargestTimeoutUs = 0xFFFFFFFFu / CPU_CYCLES_PER_US - 1;
}  // namespace

TEST_F(ToolboxPreciseTimer, CreateRecordsTheCounterAndTheTimeoutInCycles) {
  run_in_thread("Timer", [] {
    for (uint32_t timeout_us : {0u, 1u, 1000u, kLargestTimeoutUs}) {
      SCOPED_TRACE("timeout " + std::to_string(timeout_us) + " us");
      const uint32_t before = DWT->CYCCNT;
      const PreciseTimer timer = precise_timer_create(timeout_us);
      const uint32_t after = DWT->CYCCNT;
      // The recorded start must lie between the two outer reads. Comparing distances from `before`
      // keeps this right even if the counter wraps between the reads.
      EXPECT_LE(uint32_t(timer.data[TimerDataIdxStart] - before), uint32_t(after - before));
      EXPECT_EQ(timer.data[TimerDataIdxValue], timeout_us * CPU_CYCLES_PER_US);
    }
  });
}

TEST_F(ToolboxPreciseTimer, ExpiresOnceItsTimeoutHasPassed) {
  struct Row {
    const char* label;
    uint32_t timeout_us;
    uint32_t busy_wait_us;
    uint32_t sleep_ms;
    bool masked;  // interrupts masked: no tick, only the counter moves
    bool expired;
  };
  const Row rows[] = {
      {"zero timeout is expired at once", 0, 0, 0, false, true},
      {"fresh timer", 1000, 0, 0, false, false},
      {"after most of the timeout", 1000, 900, 0, false, false},
      {"after the whole timeout", 1000, 1000, 0, false, true},
      {"long after", 1000, 5000, 0, false, true},
      {"after a sleep on the tick", 5000, 0, 10, false, true},
      {"after a sleep shorter than the timeout", 50000, 0, 10, false, false},
      {"masked, before the timeout", 3000, 2000, 0, true, false},
      {"masked, after the timeout", 3000, 3000, 0, true, true},
      {"largest timeout, fresh", kLargestTimeoutUs, 0, 0, false, false},
  };
  run_in_thread("Timer", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // Masking starts before the timer is created and ends after expiry is sampled, so the tick
      // stays out of the whole measured span. The result is kept in a local so that the
      // expectation runs with interrupts enabled again.
      if (row.masked) __disable_irq();
      const PreciseTimer timer = precise_timer_create(row.timeout_us);
      if (row.busy_wait_us) omek_delay_us(row.busy_wait_us);
      if (row.sleep_ms) omek_delay_ms(row.sleep_ms);
      const bool expired = precise_timer_is_expired(timer);
      if (row.masked) __enable_irq();
      EXPECT_EQ(expired, row.expired);
    }
  });
}

TEST_F(ToolboxPreciseTimer, ExpiryIsReachedAtExactlyTheTimeoutInCycles) {
  run_in_thread("Timer", [] {
    // With interrupts masked nothing runs between two reads, so each read
    // of the virtual counter moves it by the same step: a timer started one
    // read before the test of expiry has seen exactly that many cycles.
    __disable_irq();
    const uint32_t a = DWT->CYCCNT;
    // The second read minus the first is the cost of one read, the same distance that later
    // separates a hand-set start from the read inside precise_timer_is_expired.
    const uint32_t step = DWT->CYCCNT - a;
    ASSERT_GT(step, 0u);
    struct Row {
      const char* label;
      uint32_t value;
      bool expired;
    };
    // Elapsed time equals `step` in these rows. With a step of 180 the tests are 180 >= 181, 180
    // >= 180 and 180 >= 179, so only the first is not expired.
    const Row rows[] = {
        {"one cycle short", step + 1, false},
        {"exactly the timeout", step, true},
        {"one cycle over", step - 1, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // Filled by hand because the row's value is in single cycles, while precise_timer_create
      // takes whole microseconds. No other counter read may come between setting the start and the
      // expiry test, or elapsed would exceed one step.
      PreciseTimer timer;
      timer.data[TimerDataIdxStart] = DWT->CYCCNT;
      timer.data[TimerDataIdxValue] = row.value;
      EXPECT_EQ(precise_timer_is_expired(timer), row.expired);
    }
    __enable_irq();
  });
}

TEST_F(ToolboxPreciseTimer, KeepsTimeAcrossTheCounterWrap) {
  run_in_thread("Timer", [] {
    // The counter wraps every 2^32 cycles (about 23.9 s): sleep to a few
    // milliseconds before that, then busy-wait to within one millisecond.
    const uint64_t period_us = (uint64_t(1) << 32) / CPU_CYCLES_PER_US;
    // 2^32 does not fit in 32 bits, so the distance to the wrap is taken in 64. With the counter
    // at 0 the result is 23860929 us, equal to `period_us`, the upper bound asserted next.
    uint64_t to_wrap_us = ((uint64_t(1) << 32) - DWT->CYCCNT) / CPU_CYCLES_PER_US;
    ASSERT_LE(to_wrap_us, period_us);
    omek_delay_ms(uint32_t(to_wrap_us / 1000) - 5);
    // Measured again because the sleep is only a coarse approach. The asserts make sure that more
    // than 1 ms is left, so that subtracting 1000 for the busy-wait cannot underflow.
    to_wrap_us = ((uint64_t(1) << 32) - DWT->CYCCNT) / CPU_CYCLES_PER_US;
    ASSERT_GT(to_wrap_us, 1000u);
    ASSERT_LT(to_wrap_us, 10000u);
    omek_delay_us(uint32_t(to_wrap_us - 1000));

    // Starting about 1 ms before the wrap puts the wrap inside the 3 ms timeout: the first wait of
    // 2 ms crosses it with about 1 ms still to run.
    const PreciseTimer timer = precise_timer_create(3000);
    // The 1100 us bound allows 100 us on top of the intended 1000 for the time that the calls
    // themselves take.
    ASSERT_GT(timer.data[TimerDataIdxStart], 0xFFFFFFFFu - 1100u * CPU_CYCLES_PER_US) << "not just before the wrap";
    omek_delay_us(2000);
    // A count below the start proves the wrap. For a start 180000 cycles before it and a count
    // 180000 after it, the unsigned difference is 360000, still under the timeout of 540000.
    EXPECT_LT(DWT->CYCCNT, timer.data[TimerDataIdxStart]) << "the counter has wrapped";
    EXPECT_FALSE(precise_timer_is_expired(timer));
    omek_delay_us(1000);
    EXPECT_TRUE(precise_timer_is_expired(timer));
  });
}

TEST_F(ToolboxPreciseTimer, TimeoutThatTheCounterCannotHoldIsAFatalCheck) {
  // The first refused value and the largest 32-bit one. The product 0xFFFFFFFF * 180 would wrap to
  // 4294967116 and look like a valid cycle count, which is why the limit is tested on the
  // microseconds before multiplying.
  for (uint32_t timeout_us : {kLargestTimeoutUs + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout_us));
    // In this style the death-test child runs the test binary afresh up to the statement, instead
    // of carrying on from a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_thread("Timer", [timeout_us] { precise_timer_create(timeout_us); }),
                ::testing::ExitedWithCode(1), "\\[Timer\\] omek_check failed");
  }
}

namespace {
// Context for `poll`, with three ways to decide the answer. A set `expiry` wins over `flag`, and
// the call count decides only when both are null.
struct Polled {
  int calls = 0;
  int true_from_call = -1;         // -1: never true by count
  const PreciseTimer* expiry = nullptr;  // when set: true once this timer expired
  std::atomic<bool>* flag = nullptr;     // when set: true once another thread set it
};

bool poll(void* context) {
  Polled* p = static_cast<Polled*>(context);
  // Counted before the answer is chosen, so a `true_from_call` of 1 is true at the first call and
  // `calls` also includes the call that ended the wait.
  ++p->calls;
  if (p->expiry) return precise_timer_is_expired(*p->expiry);
  if (p->flag) return p->flag->load();
  return p->true_from_call >= 0 && p->calls >= p->true_from_call;
}
}  // namespace

TEST_F(ToolboxPreciseTimer, WaitForStopsAtTheConditionOrTheTimeout) {
  struct Row {
    const char* label;
    uint32_t timeout_us;
    int true_from_call;
    bool true_once_expired;
    bool result;
    int calls;  // -1: at least two
  };
  const Row rows[] = {
      {"true at the first call", 1000, 1, false, true, 1},
      {"true at the fifth call", 1000, 5, false, true, 5},
      {"never true", 1000, -1, false, false, -1},
      {"true only once the timer has expired", 1000, -1, true, false, -1},
      {"zero timeout counts as expired even when true", 0, 1, false, false, 1},
  };
  run_in_thread("Waiter", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      const PreciseTimer timer = precise_timer_create(row.timeout_us);
      Polled polled;
      polled.true_from_call = row.true_from_call;
      // The condition watches the same start and timeout as the wait. Its expiry test comes just
      // before the loop's own, so once it turns true the loop finds the timer expired too and
      // returns false.
      if (row.true_once_expired) polled.expiry = &timer;
      EXPECT_EQ(precise_timer_wait_for(timer, poll, &polled), row.result);
      if (row.calls >= 0) {
        EXPECT_EQ(polled.calls, row.calls);
      } else {
        // The number of rounds depends on how much time a round takes, so only a repeat is
        // required: one round must not use up the 1000 us.
        EXPECT_GE(polled.calls, 2);
      }
      // A false result has to mean that time ran out, and expiry stays true when tested again
      // shortly afterwards.
      if (!row.result) {
        EXPECT_TRUE(precise_timer_is_expired(timer));
      }
    }
  });
}

TEST_F(ToolboxPreciseTimer, WaitForSeesAConditionSetByAnotherThread) {
  struct Row {
    const char* label;
    uint32_t set_after_ms;
    uint32_t timeout_us;
    bool result;
  };
  const Row rows[] = {
      {"set before the timeout", 2, 10000, true},
      {"set after the timeout", 5, 1000, false},
  };
  run_in_thread("Waiter", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // Declared inside the loop so that the flag starts false for each row. It lives on the
      // waiter's stack and is written by another thread, hence the atomic flag and the join before
      // the round ends.
      struct Setter {
        std::atomic<bool> flag{false};
        uint32_t after_ms;
      } setter;
      setter.after_ms = row.set_after_ms;
      OmekThread* t = omek_thread_alloc_ex("Setter", 1024, [](void* ctx) -> int32_t {
        Setter* s = static_cast<Setter*>(ctx);
        omek_delay_ms(s->after_ms);
        s->flag = true;
        return 0;
      }, &setter);
      // The wait spins without yielding, so the setter gets a high priority to cut in once its
      // delay is over.
      omek_thread_set_priority(t, OmekThreadPriorityHigh);
      omek_thread_start(t);

      Polled polled;
      polled.flag = &setter.flag;
      // The timer is created after the setter has started. A flag set at about 2 ms falls well
      // inside the 10 ms timeout, while one set at 5 ms comes about 4 ms after a 1 ms timeout.
      EXPECT_EQ(precise_timer_wait_for(precise_timer_create(row.timeout_us), poll, &polled), row.result);
      // Needed in the timed-out row as well: the setter is still asleep when the wait returns and
      // will write to `setter` afterwards.
      omek_thread_join(t);
      omek_thread_free(t);
    }
  });
}

TEST_F(ToolboxPreciseTimer, WorksInAnInterrupt) {
  // The handler is a lambda without captures, so it passes its results out through static
  // variables, and the expectations are made outside the interrupt.
  static uint32_t elapsed_cycles;
  static bool expired_before_wait;
  static bool expired_after_wait;
  run_in_thread("Timer", [] {
    // The vector is installed before the interrupt is enabled and made pending, because the
    // handler may run as soon as both are done.
    NVIC_SetVector(10, [] {
      const uint32_t start = DWT->CYCCNT;
      const PreciseTimer timer = precise_timer_create(2000);
      expired_before_wait = precise_timer_is_expired(timer);
      // The empty body is enough, since the expiry test itself reads the counter and that counter
      // moves without the tick.
      while (!precise_timer_is_expired(timer)) {
      }
      expired_after_wait = precise_timer_is_expired(timer);
      elapsed_cycles = DWT->CYCCNT - start;
    });
    NVIC_EnableIRQ(10);
    NVIC_SetPendingIRQ(10);
  });
  EXPECT_FALSE(expired_before_wait);
  EXPECT_TRUE(expired_after_wait);
  // `start` is read before the timer is created, so the measured span contains the whole timeout:
  // at least 2000 * 180 = 360000 cycles.
  EXPECT_GE(elapsed_cycles, 2000u * CPU_CYCLES_PER_US);
}

TEST_F(ToolboxPreciseTimer, WaitForWithoutAConditionIsAFatalCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_in_thread("Waiter", [] { precise_timer_wait_for(precise_timer_create(10), nullptr, nullptr); }),
              ::testing::ExitedWithCode(1), "\\[Waiter\\] omek_check failed");
}
