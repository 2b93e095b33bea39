// Event-loop timers on a booted core runtime in virtual time. The timing
// tests run twice: from a tick count of 0, and from 50 ticks before the
// 32-bit tick count wraps, so that every expiry they check lies past the
// wrap.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "memmgr.h"
#include "omek_event_loop.h"
#include "omek_event_loop_test_support.h"
#include "omek_event_loop_timer.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using namespace velkor::testing::event_loop;

namespace {

// Boots the runtime at the tick count given by the parameter and lets the timers run through whole
// loop runs. A test body works inside run_in_thread, because the thread that makes the requests
// must own the loop. It allocates `loop`, records starts, sets base_tick just before
// omek_event_loop_run, and lets the callbacks add to `trace`, which is then compared with the
// expected firings. `loop`, `trace` and `base_tick` are shared by the test body and its callbacks,
// so a test that runs several rows clears `trace` and makes a new loop for each.
class EventLoopTimerTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void configure_kernel(sim::rtos::Config& config) override { config.initial_tick = GetParam(); }
};

// The second value is 0xFFFFFFCE, and 50 ticks later the count reads 0. A timer started at
// 0xFFFFFFF0 for 0x20 ticks is due at 0x10, and 0x10 - 0xFFFFFFF0 is again 0x20 in unsigned
// arithmetic.
INSTANTIATE_TEST_SUITE_P(Ticks, EventLoopTimerTest, ::testing::Values(0u, 0xFFFFFFFFu - 49u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // Every nonzero value gets the same name, and gtest needs unique names
                           // within a suite, so a third start value needs a name of its own here.
                           return info.param == 0 ? std::string("FromZero") : std::string("NearTheWrap");
                         });

using EventLoopTimerMisuseTest = CoreTest;

// Allocates on the shared `loop`, so `loop` must be set first and the caller must be its owner
// thread; otherwise the checks in alloc are fatal.
OmekEventLoopTimer* once(void (*callback)(void*), void* context = nullptr) {
  return omek_event_loop_timer_alloc(loop, callback, OmekEventLoopTimerTypeOnce, context);
}

// Notes the timer's name (its context) with the time.
void note_name(void* name) { note(at(static_cast<const char*>(name), omek_get_tick())); }

}  // namespace

// The rows differ only in what delays the loop. After each firing the start time moves on by whole
// intervals, so a late firing does not shift the ones after it.
TEST_P(EventLoopTimerTest, PeriodicTimerSkipsPeriodsMissedWhileTheLoopWasBusy) {
  struct Row {
    const char* label;
    uint32_t deferred_call_blocks;  // a deferred call of the first turn blocks this long
    uint32_t first_callback_blocks;  // the timer's first callback blocks this long
    Trace expected;
  };
  // Static because the timer callbacks are plain function pointers, so their lambdas cannot
  // capture locals. It points into `rows` on the stack and is set again for each row.
  static const Row* row;
  static int fired;
  // In the first row the timer starts at 0 and is seen at 3500: 3500 / 1000 * 1000 moves the start
  // to 3000, so the next expiry is 4000. In the third row the start is already 1000 when the
  // callback begins to block. At 3500 the elapsed 2500 adds 2000, which makes the start 3000 and
  // the next expiry 4000 again.
  const Row rows[] = {
      {"blocked 3500 ticks before the first expiry", 3500, 0, {"fired@3500", "fired@4000", "fired@5000"}},
      {"blocked up to an expiry exactly", 3000, 0, {"fired@3000", "fired@4000", "fired@5000"}},
      {"its own first callback runs 2500 ticks", 0, 2500, {"fired@1000", "fired@3500", "fired@4000"}},
      {"never blocked", 0, 0, {"fired@1000", "fired@2000", "fired@3000"}},
  };
  run_in_thread("Main", [&] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.label);
      row = &r;
      fired = 0;
      trace.clear();
      loop = omek_event_loop_alloc();
      OmekEventLoopTimer* periodic = omek_event_loop_timer_alloc(loop, [](void*) {
        note(at("fired", omek_get_tick()));
        // The timer is back in the active list before its callback runs, so the ticks spent here
        // count against the next period.
        if (++fired == 1 && row->first_callback_blocks) omek_delay_tick(row->first_callback_blocks);
        if (fired == 3) omek_event_loop_stop(loop);
      }, OmekEventLoopTimerTypePeriodic, nullptr);
      omek_event_loop_timer_start(periodic, 1000);
      if (r.deferred_call_blocks) {
        omek_event_loop_pend_callback(loop, [](void*) { omek_delay_tick(row->deferred_call_blocks); }, nullptr);
      }
      // The start above is only queued and takes effect on the first turn of the run. Taking the
      // base here makes the expected times count from that turn.
      base_tick = omek_get_tick();
      omek_event_loop_run(loop);
      EXPECT_EQ(trace, r.expected);
      omek_event_loop_timer_free(periodic);
      // The free just requested has no further turn to apply it, so it is carried out in here.
      omek_event_loop_free(loop);
    }
  });
}

TEST_P(EventLoopTimerTest, TimersFireSoonestFirstAndInStartOrderWhenDueTogether) {
  static OmekEventLoopTimer* late;
  size_t heap_before = 0, heap_after = 0;
  run_in_thread("Main", [&] {
    heap_before = memmgr_get_free_heap();
    loop = omek_event_loop_alloc();
    struct Start {
      const char* name;
      uint32_t interval;
      void (*callback)(void* name);
    };
    // "10a" starts "late" at 10, while the others count down: it must find
    // its place among them, walking the list from the back.
    auto start_late = [](void* name) {
      note_name(name);
      // Requested at 10 and applied on the next turn, still at tick 10, so it is due at 25. With
      // 15 ticks remaining it goes behind "20" (10 remaining) and ahead of "30" (20 remaining).
      omek_event_loop_timer_start(late, 15);
    };
    // The intervals are deliberately out of order, so the trace shows sorting and not start order.
    // Only "10a" and "10b" tie, and they must keep the order in which they are started.
    const Start starts[] = {{"50", 50, note_name}, {"10a", 10, start_late}, {"30", 30, note_name},
                            {"20", 20, note_name}, {"0", 0, note_name},      {"40", 40, note_name},
                            {"10b", 10, note_name}};
    late = once(note_name, const_cast<char*>("late"));
    std::vector<OmekEventLoopTimer*> timers = {late, stop_after(60)};
    for (const Start& s : starts) {
      timers.push_back(once(s.callback, const_cast<char*>(s.name)));
      omek_event_loop_timer_start(timers.back(), s.interval);
    }
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    for (OmekEventLoopTimer* t : timers) omek_event_loop_timer_free(t);
    omek_event_loop_free(loop);
    heap_after = memmgr_get_free_heap();
  });
  EXPECT_EQ(trace, (Trace{"0@0", "10a@10", "10b@10", "20@20", "late@25", "30@30", "40@40", "50@50"}));
  EXPECT_EQ(heap_after, heap_before);
}

// A new request takes the timer out of the queue and appends it again. For "a, b, then a again"
// the queue goes from a, b to b, a. Both are then due in 10 ticks, and a tie keeps the order of
// application, so b fires first.
TEST_P(EventLoopTimerTest, OnlyTheLastRequestBeforeATurnCountsAtTheQueuePlaceOfItsOwnTime) {
  struct Row {
    const char* label;
    std::vector<std::string> requests;  // "start a", "stop b"... made in one callback
    Trace expected;
  };
  static OmekEventLoopTimer* timers[2];
  static const Row* row;
  const Row rows[] = {
      {"a then b", {"start a", "start b"}, {"a@10", "b@10"}},
      {"b then a", {"start b", "start a"}, {"b@10", "a@10"}},
      {"a, b, then a again", {"start a", "start b", "start a"}, {"b@10", "a@10"}},
      {"a started and stopped", {"start a", "stop a", "start b"}, {"b@10"}},
      {"a stopped and started", {"stop a", "start a"}, {"a@10"}},
  };
  run_in_thread("Main", [&] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.label);
      row = &r;
      trace.clear();
      loop = omek_event_loop_alloc();
      timers[0] = once(note_name, const_cast<char*>("a"));
      timers[1] = once(note_name, const_cast<char*>("b"));
      OmekEventLoopTimer* stop = stop_after(20);
      // All requests of a row are made inside one callback, so the loop has no turn in between to
      // apply an earlier one.
      omek_event_loop_pend_callback(loop, [](void*) {
        for (const std::string& request : row->requests) {
          // The last letter picks the timer: 'a' gives index 0 and 'b' gives index 1.
          OmekEventLoopTimer* timer = timers[request.back() - 'a'];
          // rfind with position 0 can match only at the beginning, so this is a "starts with"
          // test.
          if (request.rfind("start", 0) == 0) omek_event_loop_timer_start(timer, 10);
          else omek_event_loop_timer_stop(timer);
        }
      }, nullptr);
      base_tick = omek_get_tick();
      omek_event_loop_run(loop);
      EXPECT_EQ(trace, r.expected);
      for (OmekEventLoopTimer* t : {timers[0], timers[1], stop}) omek_event_loop_timer_free(t);
      omek_event_loop_free(loop);
    }
  });
}

// Start and stop leave `active` alone until the queue is processed. A probe right after a request
// therefore still sees the old state, and the probe of the following step sees the new one.
TEST_P(EventLoopTimerTest, IsRunningReflectsOnlyRequestsTheLoopHasApplied) {
  static OmekEventLoopTimer* timer;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    timer = once([](void*) { note("fired"); });
    auto probe = [] { note(omek_event_loop_timer_is_running(timer) ? "running" : "idle"); };
    {
      // The inner scope destroys the stepper before the loop it was given is freed.
      Stepper stepper(loop, {[=] {
                               omek_event_loop_timer_start(timer, 100);
                               probe();
                             },
                             probe,
                             [=] {
                               omek_event_loop_timer_stop(timer);
                               probe();
                             },
                             probe});
      omek_event_loop_run(loop);
    }
    omek_event_loop_timer_free(timer);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"idle", "running", "running", "idle"}));
}

// The restart is requested at 30 and applied at 35, so the timer fires at 35 + 50 = 85. Counting
// from the request would give 80, and ignoring the restart would give 100.
TEST_P(EventLoopTimerTest, RestartMeasuresTheNewIntervalFromWhenTheLoopAppliesIt) {
  static OmekEventLoopTimer* timer;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    timer = once([](void*) {
      note(at("fired", omek_get_tick()));
      omek_event_loop_stop(loop);
    });
    omek_event_loop_timer_start(timer, 100);
    OmekEventLoopTimer* restarter = once([](void*) {
      // The new interval is kept apart in next_interval, so the countdown of 100 stays intact
      // until the request is applied.
      omek_event_loop_timer_start(timer, 50);
      // The request is applied on the next turn, after this callback's
      // 5 ticks.
      omek_delay_tick(5);
    });
    omek_event_loop_timer_start(restarter, 30);
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(restarter);
    omek_event_loop_timer_free(timer);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"fired@85"}));
}

// At 20 the timer is 10 ticks overdue when the request arrives. A pending stop or free holds the
// firing back, and the next turn then takes the timer off the list. A pending start does not: the
// timer fires at 20, and the start applied afterwards makes it fire again at 120.
TEST_P(EventLoopTimerTest, ExpiredTimerWithAPendingStopOrFreeWaitsForItButOneWithAPendingStartFires) {
  struct Row {
    const char* label;
    void (*request)(OmekEventLoopTimer* timer);
    Trace expected;
    // Set when the row itself requests the free; a second free would be a fatal check.
    bool freed;
  };
  static OmekEventLoopTimer* timer;
  static const Row* row;
  const Row rows[] = {
      {"pending Stop", [](OmekEventLoopTimer* t) { omek_event_loop_timer_stop(t); }, {}, false},
      {"pending Free", [](OmekEventLoopTimer* t) { omek_event_loop_timer_free(t); }, {}, true},
      {"pending Start", [](OmekEventLoopTimer* t) { omek_event_loop_timer_start(t, 100); }, {"T@20", "T@120"}, false},
  };
  run_in_thread("Main", [&] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.label);
      row = &r;
      trace.clear();
      size_t heap_before = memmgr_get_free_heap();
      loop = omek_event_loop_alloc();
      timer = once(note_name, const_cast<char*>("T"));
      omek_event_loop_timer_start(timer, 10);
      // At 5 a deferred call is queued; on its turn it runs past T's expiry
      // at 10 and then makes the row's request, after that turn's timer
      // requests were applied and before its expired timer is fired.
      OmekEventLoopTimer* waker = once([](void*) {
        omek_event_loop_pend_callback(loop, [](void*) {
          omek_delay_tick(15);
          row->request(timer);
        }, nullptr);
      });
      omek_event_loop_timer_start(waker, 5);
      OmekEventLoopTimer* stop = stop_after(200);
      base_tick = omek_get_tick();
      omek_event_loop_run(loop);
      EXPECT_EQ(trace, r.expected);
      if (!r.freed) omek_event_loop_timer_free(timer);
      omek_event_loop_timer_free(waker);
      omek_event_loop_timer_free(stop);
      omek_event_loop_free(loop);
      // Checked for every row, so a timer whose free was requested while it was overdue must have
      // been released too.
      EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    }
  });
}

// A periodic timer is already linked in again for its next period when its callback runs. The free
// only queues a request, and the loop unlinks the timer from the active list before releasing its
// memory.
TEST_P(EventLoopTimerTest, PeriodicCallbackMayFreeItsOwnTimer) {
  static OmekEventLoopTimer* periodic;
  static int fired;
  size_t heap_before = 0, heap_after = 0;
  run_in_thread("Main", [&] {
    heap_before = memmgr_get_free_heap();
    loop = omek_event_loop_alloc();
    periodic = omek_event_loop_timer_alloc(loop, [](void*) {
      note(at("fired", omek_get_tick()));
      if (++fired == 2) omek_event_loop_timer_free(periodic);
    }, OmekEventLoopTimerTypePeriodic, nullptr);
    omek_event_loop_timer_start(periodic, 7);
    OmekEventLoopTimer* stop = stop_after(50);
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(stop);
    omek_event_loop_free(loop);
    heap_after = memmgr_get_free_heap();
  });
  EXPECT_EQ(trace, (Trace{"fired@7", "fired@14"}));
  EXPECT_EQ(heap_after, heap_before);
}

// With all 32 bits set, the remaining time equals the "wait for ever" value, so the loop is told
// to wait one tick less. It wakes with 1 tick left, finds the timer not yet expired, and waits
// once more.
TEST_P(EventLoopTimerTest, LongestIntervalExpiresAfterItsTicksInsteadOfWaitingForEver) {
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    OmekEventLoopTimer* timer = once([](void*) {
      note(at("fired", omek_get_tick()));
      omek_event_loop_stop(loop);
    });
    omek_event_loop_timer_start(timer, 0xFFFFFFFFu);
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(timer);
    omek_event_loop_free(loop);
  }, 0x100001000ull);
  EXPECT_EQ(trace, (Trace{"fired@4294967295"}));
}

// ---------------------------------------------------------------------------
// Misuse

TEST_F(EventLoopTimerMisuseTest, MisuseIsAFatalCheck) {
  // In this style gtest runs the test binary anew for each death test instead of continuing in a
  // bare fork, which matters in a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    void (*misuse)();
    // A regular expression matched against the error output. Its bracketed prefix also pins down
    // the context in which the check failed.
    const char* report;
  };
  static OmekEventLoopTimer* timer;
  // Static, like `timer`, so that the captureless lambdas in the rows can use it.
  static auto make = [](OmekEventLoopTimerType type) {
    loop = omek_event_loop_alloc();
    timer = omek_event_loop_timer_alloc(loop, [](void*) {}, type, nullptr);
  };
  const Row rows[] = {
      {"a timer started from another thread", [] {
         make(OmekEventLoopTimerTypeOnce);
         in_other_thread([] { omek_event_loop_timer_start(timer, 10); });
       }, "\\[Other\\] omek_check failed"},
      {"a timer stopped from another thread", [] {
         make(OmekEventLoopTimerTypeOnce);
         in_other_thread([] { omek_event_loop_timer_stop(timer); });
       }, "\\[Other\\] omek_check failed"},
      {"a timer freed from another thread", [] {
         make(OmekEventLoopTimerTypeOnce);
         in_other_thread([] { omek_event_loop_timer_free(timer); });
       }, "\\[Other\\] omek_check failed"},
      {"a timer made for another thread's loop", [] {
         loop = omek_event_loop_alloc();
         in_other_thread([] { omek_event_loop_timer_alloc(loop, [](void*) {}, OmekEventLoopTimerTypeOnce, nullptr); });
       }, "\\[Other\\] omek_check failed"},
      {"a timer started from an interrupt", [] {
         make(OmekEventLoopTimerTypeOnce);
         raise_interrupt([] { omek_event_loop_timer_start(timer, 10); });
       }, "\\[ISR [^]]*\\] omek_check failed"},
      {"starting a freed timer", [] {
         make(OmekEventLoopTimerTypeOnce);
         // The free is only recorded and the loop never takes a turn here, so the timer's memory
         // still exists. The next request finds the free pending and fails the check.
         omek_event_loop_timer_free(timer);
         omek_event_loop_timer_start(timer, 10);
       }, "\\[Main\\] omek_check failed"},
      {"stopping a freed timer", [] {
         make(OmekEventLoopTimerTypeOnce);
         omek_event_loop_timer_free(timer);
         omek_event_loop_timer_stop(timer);
       }, "\\[Main\\] omek_check failed"},
      {"freeing a timer twice", [] {
         make(OmekEventLoopTimerTypePeriodic);
         omek_event_loop_timer_free(timer);
         omek_event_loop_timer_free(timer);
       }, "\\[Main\\] omek_check failed"},
      {"a periodic timer of 0 ticks", [] {
         make(OmekEventLoopTimerTypePeriodic);
         omek_event_loop_timer_start(timer, 0);
       }, "\\[Main\\] omek_check failed"},
      {"an invalid type", [] { make(static_cast<OmekEventLoopTimerType>(2)); }, "\\[Main\\] omek_check failed"},
      {"a null callback", [] {
         // The loop is a valid one owned by the caller, so the null callback is what trips the
         // check.
         omek_event_loop_timer_alloc(omek_event_loop_alloc(), nullptr, OmekEventLoopTimerTypeOnce, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"a null loop", [] { omek_event_loop_timer_alloc(nullptr, [](void*) {}, OmekEventLoopTimerTypeOnce, nullptr); },
       "\\[Main\\] omek_check failed"},
      {"starting a null timer", [] { omek_event_loop_timer_start(nullptr, 1); }, "\\[Main\\] omek_check failed"},
      {"asking a null timer", [] { omek_event_loop_timer_is_running(nullptr); }, "\\[Main\\] omek_check failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The misuse runs in a child process, so what it leaves allocated does not reach the next row.
    EXPECT_EXIT(run_in_thread("Main", row.misuse), ::testing::ExitedWithCode(1), row.report);
  }
}
