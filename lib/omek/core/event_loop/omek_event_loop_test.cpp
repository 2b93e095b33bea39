// The event loop on a booted core runtime in virtual time: the order of work
// in one turn, subscriptions to each object kind, deferred calls, custom
// events, the tick, stopping and running again, the signal slot, and misuse.
// Timers have their own file.
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_event_loop.h"
#include "omek_event_loop_test_support.h"
#include "omek_event_loop_timer.h"
#include "omek_sync.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using namespace velkor::testing::event_loop;
using EventLoopTest = CoreTest;

// ---------------------------------------------------------------------------
// The order of work

TEST_F(EventLoopTest, OneTurnTakesSubscriptionThenTimerRequestsThenDeferredCallsThenCustomEventsThenATimer) {
  // The callbacks are plain function pointers, so lambdas passed as callbacks cannot capture; what
  // they share has to be static.
  static OmekEventLoopTimer* timer;
  static OmekMessageQueue* queue;
  // Applying the timer requests calls nothing, so it would leave no entry of its own. Noting
  // whether the timer counts makes that step visible: the note changes from idle to counting
  // between the two callbacks around it.
  static auto seen = [](const char* what) {
    note(std::string(what) + (omek_event_loop_timer_is_running(timer) ? " (timer counting)" : " (timer idle)"));
  };
  // Both readings are taken inside the thread, before its first allocation and after its last
  // free, so the memory of the thread itself is in neither difference; the comparison waits until
  // the thread is done.
  size_t heap_before = 0, heap_after = 0;
  run_in_thread("Main", [&] {
    heap_before = memmgr_get_free_heap();
    loop = omek_event_loop_alloc();
    queue = omek_message_queue_alloc(2, sizeof(uint32_t));
    uint32_t value = 1;
    omek_message_queue_put(queue, &value, 0);
    timer = omek_event_loop_timer_alloc(loop, [](void*) {
      note("timer fired");
      // The timer is the last work of the turn, so stopping here lets the other four steps finish
      // first.
      omek_event_loop_stop(loop);
    }, OmekEventLoopTimerTypeOnce, nullptr);
    // Everything is asked for before the loop runs, so its first wake-up
    // carries every bit at once; a timer of 0 ticks is due on the turn that
    // starts it.
    omek_event_loop_timer_start(timer, 0);
    // The receiver is installed before the bits are posted, so this test does not depend on the
    // delivery of bits that waited for a callback.
    omek_event_loop_set_custom_event_callback(loop, [](uint32_t, void*) { seen("custom"); }, nullptr);
    omek_event_loop_set_custom_event(loop, 0x1);
    omek_event_loop_pend_callback(loop, [](void*) { seen("deferred"); }, nullptr);
    // The queue already holds a message, so subscribing is enough to make the item wait; no later
    // put is needed.
    omek_event_loop_subscribe_message_queue(loop, queue, OmekEventLoopEventIn, [](void* object, void*) {
      uint32_t v;
      omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &v, 0);
      seen("subscription");
    }, nullptr);
    omek_event_loop_run(loop);

    // The order of the cleanup matters: the subscription goes before its queue, and both the
    // subscription and the timer go before the loop, whose free is a fatal check while either
    // remains.
    omek_event_loop_unsubscribe(loop, queue);
    omek_message_queue_free(queue);
    omek_event_loop_timer_free(timer);
    omek_event_loop_free(loop);
    heap_after = memmgr_get_free_heap();
  });
  // The subscription still sees an idle timer because the start is a queued request at that point.
  // The requests are applied next, so the deferred call and the custom event see it counting, and
  // the timer fires last.
  EXPECT_EQ(trace, (Trace{"subscription (timer idle)", "deferred (timer counting)", "custom (timer counting)",
                          "timer fired"}));
  EXPECT_EQ(heap_after, heap_before);
}

// Shows that neither kind of work starves the other: a turn takes one waiting subscription and one
// expired timer, however many are ready.
TEST_F(EventLoopTest, ExpiredTimersFireOnePerTurnInterleavedWithOneWaitingSubscriptionEach) {
  static OmekMessageQueue* queue;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    queue = omek_message_queue_alloc(4, sizeof(uint32_t));
    // Three messages are there before the loop runs, so the level still holds after the first and
    // second callback and the subscription goes back to waiting.
    for (uint32_t value : {1u, 2u, 3u}) omek_message_queue_put(queue, &value, 0);
    omek_event_loop_subscribe_message_queue(loop, queue, OmekEventLoopEventIn, [](void* object, void*) {
      uint32_t v = 0;
      omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &v, 0);
      note("message " + std::to_string(v));
    }, nullptr);
    OmekEventLoopTimer* a = omek_event_loop_timer_alloc(loop, [](void*) { note("timer a"); },
                                                        OmekEventLoopTimerTypeOnce, nullptr);
    OmekEventLoopTimer* b = omek_event_loop_timer_alloc(loop, [](void*) { note("timer b"); },
                                                        OmekEventLoopTimerTypeOnce, nullptr);
    // Both timers are due at the same tick; requests are applied oldest first, and the expected
    // order has a, started first, firing before b.
    omek_event_loop_timer_start(a, 0);
    omek_event_loop_timer_start(b, 0);
    // Nothing else stops this loop. Five ticks leave room for the three turns that all happen at
    // tick 0, and the returned timer has to be freed with the others.
    OmekEventLoopTimer* stop = stop_after(5);
    omek_event_loop_run(loop);
    omek_event_loop_unsubscribe(loop, queue);
    omek_message_queue_free(queue);
    for (OmekEventLoopTimer* t : {a, b, stop}) omek_event_loop_timer_free(t);
    omek_event_loop_free(loop);
  });
  // Turn 1 takes message 1, applies both starts and fires a; turn 2 takes message 2 and fires b;
  // turn 3 has message 3 left and no expired timer.
  EXPECT_EQ(trace, (Trace{"message 1", "timer a", "message 2", "timer b", "message 3"}));
}

// ---------------------------------------------------------------------------
// Subscriptions, for each object kind

TEST_F(EventLoopTest, LevelSubscriptionIsCalledOncePerTurnWhileItsConditionHoldsTakingTurnsWithOthers) {
  // Static so that the captureless callback below can reach the kind of the current iteration.
  static const ObjectKind* kind;
  run_in_thread("Main", [] {
    for (const ObjectKind& k : kObjectKinds) {
      SCOPED_TRACE(k.name);
      kind = &k;
      trace.clear();
      // Taken anew for each kind, so a leak is reported under the name of the kind that caused it.
      size_t heap_before = memmgr_get_free_heap();
      loop = omek_event_loop_alloc();
      void* x = kind->alloc();
      void* y = kind->alloc();
      // The uneven load, three units against one, tells taking turns apart from draining: draining
      // x first would give x, x, x, y.
      for (int i = 0; i < 3; ++i) kind->put(x);
      kind->put(y);
      // Already ready when subscribed: called without a new put.
      auto take_one = [](void* object, void* name) {
        kind->take(object);
        note(static_cast<const char*>(name));
      };
      // The context carries the name to note. It is a void pointer, hence the cast that drops
      // const; the callback turns it back into a const pointer and does not write through it.
      kind->subscribe(loop, x, OmekEventLoopEventIn, take_one, const_cast<char*>("x"));
      kind->subscribe(loop, y, OmekEventLoopEventIn, take_one, const_cast<char*>("y"));
      OmekEventLoopTimer* stop = stop_after(10);
      omek_event_loop_run(loop);
      // After its first call x still has two units and rejoins the waiting list at the tail,
      // behind y. Then y is empty and x takes the remaining two turns.
      EXPECT_EQ(trace, (Trace{"x", "y", "x", "x"}));
      omek_event_loop_unsubscribe(loop, x);
      omek_event_loop_unsubscribe(loop, y);
      kind->free(x);
      kind->free(y);
      omek_event_loop_timer_free(stop);
      omek_event_loop_free(loop);
      EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    }
  });
}

// One scenario per object kind: the object starts with `initial` units, is
// subscribed for `event`, and the stepper runs `steps` one per turn; the
// callback notes the number of the step that woke it.
struct Scenario {
  // Shown with the kind's name when an expectation fails, since one table runs for several object
  // kinds.
  const char* label;
  // A direction, optionally with the edge and once flags; it is also what the callback passes when
  // it subscribes again.
  OmekEventLoopEvent event;
  // Units put before the subscription is made, so they exercise the level at subscription and not
  // a notification.
  int initial;
  // What the callback does besides noting: nothing, take one unit, put one
  // unit, or subscribe again with the same event.
  enum class Reaction { kNothing, kTake, kPut, kSubscribeAgain } reaction;
  // The outer list has one entry per step, the inner one the actions done together in that step.
  // An empty step gives the loop a chance to make a call that should not happen, and moves the
  // step number on.
  std::vector<std::vector<const char*>> steps;  // "put", "take", "subscribed?"
  // Callback notes and the answers to "subscribed?" share this one list, so their relative order
  // is checked too.
  Trace expected;
  // Checked after the run but before the cleanup removes what is left of the subscription.
  bool subscribed_at_end;
};

namespace {

// What the callback needs of the current scenario. The pointers are borrowed from run_scenarios
// and are valid while that scenario's loop runs.
struct ScenarioRun {
  const ObjectKind* kind;
  const Scenario* scenario;
  Stepper* stepper;
};
// Replaced before each subscription is made, so a callback cannot see the scenario before it.
ScenarioRun run_state;

// The step number in the note tells which step caused the call: two calls with the same number
// happened before the next step ran.
void scenario_callback(void* object, void*) {
  note("called at " + std::to_string(run_state.stepper->steps_done()));
  switch (run_state.scenario->reaction) {
    // Leaves the level as it is. The tables pair this with edge or once events; a plain level
    // subscription would be called again on every turn.
    case Scenario::Reaction::kNothing: break;
    case Scenario::Reaction::kTake: run_state.kind->take(object); break;
    case Scenario::Reaction::kPut: run_state.kind->put(object); break;
    // Works for a once event because the subscription is already removed when its callback is
    // called; otherwise subscribing an object twice in one loop would be a fatal check.
    case Scenario::Reaction::kSubscribeAgain:
      run_state.kind->subscribe(loop, object, run_state.scenario->event, scenario_callback, nullptr);
      break;
  }
}

// Runs every scenario against every object kind, each time with a new loop and a new object, so no
// notification or level carries over from one to the next.
void run_scenarios(const std::vector<Scenario>& scenarios) {
  for (const ObjectKind& kind : kObjectKinds) {
    for (const Scenario& scenario : scenarios) {
      SCOPED_TRACE(std::string(kind.name) + ": " + scenario.label);
      trace.clear();
      size_t heap_before = memmgr_get_free_heap();
      loop = omek_event_loop_alloc();
      void* object = kind.alloc();
      // A refused put would make the scenario start from another level than the table says, so it
      // ends the function instead of going on.
      for (int i = 0; i < scenario.initial; ++i) ASSERT_TRUE(kind.put(object));
      std::vector<std::function<void()>> steps;
      for (const auto& actions : scenario.steps) {
        // The object pointer and the actions are copied into the step, since both variables are
        // local to this iteration or to this loop; the kind is an element of a table that outlives
        // the run and can be held by reference.
        steps.push_back([&kind, object, actions] {
          for (const char* action : actions) {
            // Turned into a string so that the comparisons below compare text and not the
            // addresses of literals.
            std::string a = action;
            // The result is checked because a refused put would not change the level, and a
            // missing callback would then say nothing about the loop.
            if (a == "put") EXPECT_TRUE(kind.put(object));
            else if (a == "take") EXPECT_TRUE(kind.take(object));
            else if (a == "subscribed?") note(omek_event_loop_is_subscribed(loop, object) ? "subscribed" : "gone");
          }
        });
      }
      {
        // The block ends the stepper's life before the object and the loop are freed. No other
        // code here stops the loop, so the run lasts as long as the stepper lets it.
        Stepper stepper(loop, steps);
        run_state = {&kind, &scenario, &stepper};
        // Subscribed after the initial units are in and before the run, so whether those units
        // cause a call depends on the event alone: yes for a level, no for an edge.
        kind.subscribe(loop, object, scenario.event, scenario_callback, nullptr);
        omek_event_loop_run(loop);
        EXPECT_EQ(trace, scenario.expected);
        EXPECT_EQ(omek_event_loop_is_subscribed(loop, object), scenario.subscribed_at_end);
        // A once subscription may be gone already, and unsubscribing an object that is not
        // subscribed is a fatal check; a remaining one has to go before its object is freed.
        unsubscribe_if_subscribed(object);
      }
      kind.free(object);
      omek_event_loop_free(loop);
      EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    }
  }
}

}  // namespace

// One table covers the combinations of direction, level or edge, and once; each row is run for
// each object kind.
TEST_F(EventLoopTest, SubscriptionsOfEachKindAreCalledAsTheirEventSays) {
  using R = Scenario::Reaction;
  // In the first row step 1 puts two units and each call takes one, which gives two calls at 1,
  // none at 2 and one at 3. Four initial units leave no room, so the level Out row is silent until
  // step 1 takes one. Three leave room for one, which the edge Out row must not report; its double
  // take in step 3 still gives one call.
  const std::vector<Scenario> scenarios = {
      {"level In: once per turn while units remain", kIn, 0, R::kTake,
       {{"put", "put"}, {}, {"put"}}, {"called at 1", "called at 1", "called at 3"}, true},
      {"edge In: units present at subscription do not call", kIn | kEdge, 1, R::kNothing,
       {{}, {"put"}, {}, {"put", "put"}}, {"called at 2", "called at 4"}, true},
      {"level Out: called when room appears", kOut, 4, R::kPut,
       {{"take"}, {}, {"take"}}, {"called at 1", "called at 3"}, true},
      {"edge Out: one call per unit taken, none for room already there", kOut | kEdge, 3, R::kNothing,
       {{}, {"take"}, {"take", "take"}}, {"called at 2", "called at 3"}, true},
      {"level In once: one call, then gone", kIn | kOnce, 0, R::kNothing,
       {{"put"}, {"subscribed?", "put"}}, {"called at 1", "gone"}, false},
      {"edge In once: one call, then gone", kIn | kEdge | kOnce, 0, R::kNothing,
       {{"put"}, {"subscribed?", "put"}}, {"called at 1", "gone"}, false},
      {"once, subscribing again from its callback", kIn | kEdge | kOnce, 0, R::kSubscribeAgain,
       {{"put"}, {"subscribed?", "put"}}, {"called at 1", "subscribed", "called at 2"}, true},
  };
  run_in_thread("Main", [&] { run_scenarios(scenarios); });
}

// A notification only makes the subscription wait; the level is tested again when its turn comes.
// A one-shot must survive a skipped call, or it would be used up without its callback having run.
TEST_F(EventLoopTest, StaleNotificationSkipsTheCallbackAndKeepsAOneShotSubscription) {
  // Step 1 puts and takes a unit before the loop turns: the notification is
  // stale when the loop looks at the level.
  using R = Scenario::Reaction;
  // In the once rows step 1 leaves the level as it was, so step 2 still finds the object
  // "subscribed". The change made in step 2 is then the first real call, and the one in step 3
  // finds no subscription.
  const std::vector<Scenario> scenarios = {
      {"level In", kIn, 0, R::kTake,
       {{"put", "take"}, {"subscribed?", "put"}, {"put"}}, {"subscribed", "called at 2", "called at 3"}, true},
      {"level In once", kIn | kOnce, 0, R::kTake,
       {{"put", "take"}, {"subscribed?", "put"}, {"put"}}, {"subscribed", "called at 2"}, false},
      {"level Out once", kOut | kOnce, 4, R::kPut,
       {{"take", "put"}, {"subscribed?", "take"}, {"take"}}, {"subscribed", "called at 2"}, false},
  };
  run_in_thread("Main", [&] { run_scenarios(scenarios); });
}

// A stream buffer with a trigger level above 1 needs its own test: a send does not count as an
// event until enough bytes have gathered.
TEST_F(EventLoopTest, EdgeSubscriptionOfAStreamBufferIsCalledOncePerSendReachingTheTriggerLevel) {
  static OmekStreamBuffer* buffer;
  static Stepper* stepper;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    // Room for 8 bytes with a trigger level of 4; the sends below add up to exactly 8, so none of
    // them is refused.
    buffer = omek_stream_buffer_alloc(8, 4);
    auto send = [](size_t n) {
      // The size is captured by value because the step runs long after this call has returned.
      return [n] {
        const char bytes[8] = {};
        // A timeout of 0 keeps the step from blocking the loop's own thread; the result shows that
        // all bytes were accepted.
        EXPECT_EQ(omek_stream_buffer_send(buffer, bytes, n, 0), n);
      };
    };
    {
      // The fill after each step is 3, 4, 4, 6 and 8 bytes. The empty third step shows that 4
      // unread bytes do not cause another call by themselves.
      Stepper s(loop, {send(3), send(1), [] {}, send(2), send(2)});
      stepper = &s;
      // The callback reads nothing on purpose: the level stays up, so a level subscription would
      // be called on every turn, while an edge one waits for the next send.
      omek_event_loop_subscribe_stream_buffer(loop, buffer, kIn | kEdge, [](void*, void*) {
        note("called at " + std::to_string(stepper->steps_done()) + " with " +
             std::to_string(omek_stream_buffer_bytes_available(buffer)));
      }, nullptr);
      omek_event_loop_run(loop);
      omek_event_loop_unsubscribe(loop, buffer);
    }
    omek_stream_buffer_free(buffer);
    omek_event_loop_free(loop);
  });
  // Three bytes stay below the trigger level of 4; bytes left unread call
  // nothing more; every later send of at least one byte reaches the level.
  EXPECT_EQ(trace, (Trace{"called at 2 with 4", "called at 4 with 6", "called at 5 with 8"}));
}

// An item joins the waiting list once however often it is notified, so an edge callback learns
// that something happened, not how many times.
TEST_F(EventLoopTest, ManyNotificationsBeforeTheLoopWakesCoalesceIntoOneWaitingEntry) {
  static OmekSemaphore* semaphore;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    // A maximum of 8 leaves room for the three releases, and the count of 0 means that the level
    // does not hold at subscription.
    semaphore = omek_semaphore_alloc(8, 0);
    omek_event_loop_subscribe_semaphore(loop, semaphore, kIn | kEdge, [](void*, void*) {
      note("count " + std::to_string(omek_semaphore_get_count(semaphore)));
    }, nullptr);
    // Another thread and an interrupt notify three times before the owner
    // first waits.
    in_other_thread([] {
      omek_semaphore_release(semaphore);
      omek_semaphore_release(semaphore);
    });
    // The interrupt finds the item already waiting. It sets the Event bit again but adds no second
    // entry.
    raise_interrupt([] { omek_semaphore_release(semaphore); });
    OmekEventLoopTimer* stop = stop_after(5);
    omek_event_loop_run(loop);
    omek_event_loop_unsubscribe(loop, semaphore);
    omek_semaphore_free(semaphore);
    omek_event_loop_timer_free(stop);
    omek_event_loop_free(loop);
  });
  // The one call sees a count of 3: the releases were all counted, only their notifications were
  // merged. The callback takes nothing, and being an edge subscription it is not called again.
  EXPECT_EQ(trace, (Trace{"count 3"}));
}

TEST_F(EventLoopTest, NotificationsFromOtherThreadsAndInterruptsWakeTheSleepingLoop) {
  static OmekMessageQueue* queue;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    // The notes print ticks counted from this base, so it is read before the producer starts its
    // delays.
    base_tick = omek_get_tick();
    queue = omek_message_queue_alloc(4, sizeof(uint32_t));
    omek_event_loop_subscribe_message_queue(loop, queue, kIn, [](void* object, void*) {
      uint32_t v = 0;
      omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &v, 0);
      note(at(v == 1 ? "from thread" : "from interrupt", omek_get_tick()));
      if (v == 2) omek_event_loop_stop(loop);
    }, nullptr);
    // The delays let the loop go to sleep before each put, so both wake-ups have to come from the
    // notification itself: the first after 7 ticks from a thread, the second 5 ticks later, at 12,
    // from an interrupt.
    OmekThread* producer = start_thread("Producer", [] {
      omek_delay_tick(7);
      uint32_t v = 1;
      omek_message_queue_put(queue, &v, 0);
      omek_delay_tick(5);
      raise_interrupt([] {
        uint32_t v = 2;
        // The timeout has to be 0 here, since an interrupt cannot wait for room.
        omek_message_queue_put(queue, &v, 0);
      });
    });
    omek_event_loop_run(loop);
    // The producer uses the queue, so it has to be done before the queue is freed.
    join_thread(producer);
    omek_event_loop_unsubscribe(loop, queue);
    omek_message_queue_free(queue);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"from thread@7", "from interrupt@12"}));
}

// After a callback the loop would normally test the level again. These rows change the
// subscriptions or the object under it, and the loop must notice that before it touches either.
TEST_F(EventLoopTest, CallbackMayRemoveSubscriptionsIncludingItsOwnAndFreeItsObject) {
  struct Row {
    const char* label;
    OmekEventLoopEvent event;
    void (*after_take)(void* object);  // what queue 0's callback does after taking a message
    Trace expected;
  };
  // Entry 0 becomes null when a callback has freed that queue, which tells the cleanup to leave it
  // alone.
  static OmekMessageQueue* queues[2];
  // The action of the current row, static because the shared callback cannot capture the row.
  static void (*after_take)(void* object);
  // Clearing the pointer goes with the free: the cleanup loop below would otherwise free the queue
  // a second time.
  static auto free_queue_0 = [] {
    omek_message_queue_free(queues[0]);
    queues[0] = nullptr;
  };
  // Queue 0 holds three messages and queue 1 one; both callbacks note their
  // queue and take one message, then queue 0's does what the row says.
  const Row rows[] = {
      {"unsubscribes itself", kIn, [](void* object) { omek_event_loop_unsubscribe(loop, object); }, {"q0", "q1"}},
      // The level of a freed queue must not be read after the callback (the
      // RTOS stand-in stops on a deleted queue).
      {"unsubscribes and frees its own queue", kIn, [](void* object) {
         // The subscription has to go first, while the queue still exists, because the object's
         // link points at it.
         omek_event_loop_unsubscribe(loop, object);
         free_queue_0();
       }, {"q0", "q1"}},
      {"a one-shot that frees its queue", kIn | kOnce, [](void*) { free_queue_0(); }, {"q0", "q1"}},
      {"unsubscribes the other, waiting, subscription", kIn, [](void*) {
         // Queue 0's callback runs three times, once per message, and the second unsubscribe would
         // be a fatal check without this test. Queue 1 is removed while it waits for its turn, so
         // its callback is not called at all.
         if (omek_event_loop_is_subscribed(loop, queues[1])) omek_event_loop_unsubscribe(loop, queues[1]);
       }, {"q0", "q0", "q0"}},
  };
  run_in_thread("Main", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      trace.clear();
      after_take = row.after_take;
      size_t heap_before = memmgr_get_free_heap();
      loop = omek_event_loop_alloc();
      for (int i = 0; i < 2; ++i) queues[i] = omek_message_queue_alloc(4, sizeof(uint32_t));
      uint32_t v = 0;
      // More messages than one call takes, so the level of queue 0 still holds after its first
      // callback. An entry missing from the trace is then due to the removal and not to an empty
      // queue.
      for (int i = 0; i < 3; ++i) omek_message_queue_put(queues[0], &v, 0);
      omek_message_queue_put(queues[1], &v, 0);
      auto callback = [](void* object, void* name) {
        note(static_cast<const char*>(name));
        uint32_t message;
        omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &message, 0);
        // The row's action comes after the message was taken and the note written, since it may
        // free the queue. Queue 1's callback does nothing more, which shows that the loop goes on
        // normally.
        if (object == queues[0]) after_take(object);
      };
      // Queue 0 is subscribed first, so it is first in the waiting list and its callback acts
      // while queue 1 is still waiting.
      omek_event_loop_subscribe_message_queue(loop, queues[0], row.event, callback, const_cast<char*>("q0"));
      omek_event_loop_subscribe_message_queue(loop, queues[1], row.event, callback, const_cast<char*>("q1"));
      OmekEventLoopTimer* stop = stop_after(10);
      omek_event_loop_run(loop);
      // In the first three rows queue 0 is called once although two messages remain in it, and
      // queue 1 still gets its turn.
      EXPECT_EQ(trace, row.expected);
      for (OmekMessageQueue* q : queues) {
        if (q == nullptr) continue;
        // A callback may have removed the subscription already, depending on the row, so it is
        // tested before the queue is freed.
        unsubscribe_if_subscribed(q);
        omek_message_queue_free(q);
      }
      omek_event_loop_timer_free(stop);
      omek_event_loop_free(loop);
      EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    }
  });
}

// The link has one slot per direction, so the reader's loop can hold In while the writer's loop
// holds Out of the same queue.
TEST_F(EventLoopTest, OneDirectionInOneLoopAndTheOtherInAnotherLoopIsAllowed) {
  static OmekMessageQueue* queue;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    // Room for one message forces the two loops to alternate: a put fills the queue and a take
    // makes room for the next.
    queue = omek_message_queue_alloc(1, sizeof(uint32_t));
    omek_event_loop_subscribe_message_queue(loop, queue, kIn, [](void* object, void*) {
      uint32_t v;
      omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &v, 0);
      note("in: " + std::to_string(v));
      if (v == 2) omek_event_loop_stop(loop);
    }, nullptr);
    OmekThread* writer = start_thread("Writer", [] {
      // Static because the callback cannot capture them. The loop belongs to the writer thread,
      // which therefore allocates, runs and frees it itself.
      static OmekEventLoop* own;
      static uint32_t next;
      own = omek_event_loop_alloc();
      next = 1;
      omek_event_loop_subscribe_message_queue(own, queue, kOut, [](void* object, void*) {
        note("out");
        omek_message_queue_put(static_cast<OmekMessageQueue*>(object), &next, 0);
        // The value after the one just put is 2 after the first call and 3 after the second, so
        // the writer stops when 1 and 2 are sent and does not answer the room left by the last
        // take.
        if (++next == 3) omek_event_loop_stop(own);
      }, nullptr);
      omek_event_loop_run(own);
      omek_event_loop_unsubscribe(own, queue);
      omek_event_loop_free(own);
    });
    omek_event_loop_run(loop);
    // Waits until the writer has unsubscribed its direction; the queue must not be freed while
    // either loop still watches it.
    join_thread(writer);
    omek_event_loop_unsubscribe(loop, queue);
    omek_message_queue_free(queue);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"out", "in: 1", "out", "in: 2"}));
}

// ---------------------------------------------------------------------------
// Deferred calls and custom events

TEST_F(EventLoopTest, DeferredCallsRunInOrderAndThoseTheyQueueRunInTheSamePass) {
  static OmekSemaphore* semaphore;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    semaphore = omek_semaphore_alloc(1, 0);
    omek_event_loop_subscribe_semaphore(loop, semaphore, kIn | kEdge, [](void*, void*) {
      note("subscription");
      // The subscription is the last entry expected, so the stop lets the whole sequence run
      // without needing a timer.
      omek_event_loop_stop(loop);
    }, nullptr);
    omek_event_loop_pend_callback(loop, [](void*) {
      note("first");
      // A subscription woken now is handled at the start of the next turn:
      // if the call queued here waited for that turn, it would come after.
      omek_semaphore_release(semaphore);
      // It joins the tail of the queue, behind "second", which was queued before the loop ran.
      omek_event_loop_pend_callback(loop, [](void*) { note("queued by first"); }, nullptr);
    }, nullptr);
    omek_event_loop_pend_callback(loop, [](void*) { note("second"); }, nullptr);
    omek_event_loop_run(loop);
    omek_event_loop_unsubscribe(loop, semaphore);
    omek_semaphore_free(semaphore);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"first", "second", "queued by first", "subscription"}));
}

// The bits are ORed together until the callback takes them, whoever posts them, so events need
// distinct bits to be told apart.
TEST_F(EventLoopTest, CustomEventsPostedBeforeTheLoopWakesArriveInOneCall) {
  struct Row {
    const char* label;
    void (*post)();  // posts 0x1 and then 0x4
  };
  // The same two posts from the owner and from the other two contexts allowed to post; all are
  // done before the loop runs.
  const Row rows[] = {
      {"from the owner", [] {
         omek_event_loop_set_custom_event(loop, 0x1);
         omek_event_loop_set_custom_event(loop, 0x4);
       }},
      {"from another thread", [] {
         in_other_thread([] {
           omek_event_loop_set_custom_event(loop, 0x1);
           omek_event_loop_set_custom_event(loop, 0x4);
         });
       }},
      {"from an interrupt", [] {
         raise_interrupt([] {
           omek_event_loop_set_custom_event(loop, 0x1);
           omek_event_loop_set_custom_event(loop, 0x4);
         });
       }},
  };
  run_in_thread("Main", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      trace.clear();
      loop = omek_event_loop_alloc();
      // Installed before the posts; what is checked here is the merging and not the wait for a
      // callback.
      omek_event_loop_set_custom_event_callback(loop, [](uint32_t events, void*) { note(hex(events)); }, nullptr);
      row.post();
      OmekEventLoopTimer* stop = stop_after(5);
      omek_event_loop_run(loop);
      // 0x1 and 0x4 together are 0x5. Two calls would have left two entries.
      EXPECT_EQ(trace, (Trace{"0x5"}));
      omek_event_loop_timer_free(stop);
      omek_event_loop_free(loop);
    }
  });
}

// Bits without a receiver are kept, and installing the callback has to wake the loop for them,
// since no further post does.
TEST_F(EventLoopTest, CustomEventsPostedWithoutACallbackWaitForIt) {
  static Stepper* stepper;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    {
      // Step 1 posts 0x2 with no callback, step 2 gives the loop a chance to lose it, step 3
      // installs the callback and step 4 posts 0x8.
      Stepper s(loop, {[] { omek_event_loop_set_custom_event(loop, 0x2); }, [] {}, [] {
                         omek_event_loop_set_custom_event_callback(loop, [](uint32_t events, void*) {
                           note(hex(events) + " at " + std::to_string(stepper->steps_done()));
                         }, nullptr);
                       },
                       [] { omek_event_loop_set_custom_event(loop, 0x8); }});
      stepper = &s;
      omek_event_loop_run(loop);
    }
    omek_event_loop_free(loop);
  });
  // The second call gets 0x8 and not 0xa, so the bits of the first were cleared when it was
  // delivered.
  EXPECT_EQ(trace, (Trace{"0x2 at 3", "0x8 at 4"}));
}

TEST_F(EventLoopTest, CustomCallbackIsNeverCalledWithoutBits) {
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    // The post and the deferred call wake the first turn together; the
    // deferred call installs the callback while 0x10 waits, which asks for
    // the Custom bit once more. The turn delivers 0x10; the next one finds
    // no bits and must not call.
    omek_event_loop_set_custom_event(loop, 0x10);
    // Deferred calls run before custom events in a turn, so the callback is in place when this
    // same turn reaches the waiting bits.
    omek_event_loop_pend_callback(loop, [](void*) {
      omek_event_loop_set_custom_event_callback(loop, [](uint32_t events, void*) { note(hex(events)); }, nullptr);
    }, nullptr);
    OmekEventLoopTimer* stop = stop_after(5);
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(stop);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"0x10"}));
}

// ---------------------------------------------------------------------------
// The tick

TEST_F(EventLoopTest, TickFiresEachIntervalButYieldsItsTurnToAnExpiredTimer) {
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    omek_event_loop_tick_set(loop, 10, [](void*) {
      note(at("tick", omek_get_tick()));
      // The unsigned difference from the base is the time since the run began; at 30 the tick
      // after the contested one has been seen as well.
      if (omek_get_tick() - base_tick >= 30) omek_event_loop_stop(loop);
    }, nullptr);
    omek_event_loop_set_custom_event_callback(loop, [](uint32_t, void*) { note(at("custom", omek_get_tick())); },
                                              nullptr);
    // The custom event posted by the timer is handled at the start of the
    // next turn: a tick that waited for that turn comes after it.
    OmekEventLoopTimer* timer = omek_event_loop_timer_alloc(loop, [](void*) {
      note(at("timer", omek_get_tick()));
      omek_event_loop_set_custom_event(loop, 0x1);
    }, OmekEventLoopTimerTypeOnce, nullptr);
    omek_event_loop_timer_start(timer, 20);
    // The tick counts from the start of the run, so the base is read directly before it.
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(timer);
    omek_event_loop_free(loop);
  });
  // The timer takes the turn at 20, the next turn handles its custom event and then delivers the
  // tick, still at 20. The tick after that comes at 30, so the delay of a turn does not shift the
  // period.
  EXPECT_EQ(trace, (Trace{"tick@10", "timer@20", "custom@20", "tick@20", "tick@30"}));
}

// Missed periods are not merged: each gets its own call, one per turn, so the number of calls
// matches the time that passed.
TEST_F(EventLoopTest, TickMissedDuringALongCallbackIsDeliveredOnLaterTurns) {
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    omek_event_loop_tick_set(loop, 10, [](void*) {
      uint32_t now = omek_get_tick();
      note(at("tick", now));
      // The time was read before the delay, so this holds for the first call alone. Blocking from
      // 10 to 45 passes over the ticks due at 20, 30 and 40.
      if (now - base_tick == 10) omek_delay_tick(35);
      if (now - base_tick >= 50) omek_event_loop_stop(loop);
    }, nullptr);
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_free(loop);
  });
  // The three entries at 45 stand for 20, 30 and 40. The next one comes at 50, not 55, so the
  // schedule keeps to multiples of the interval from the start.
  EXPECT_EQ(trace, (Trace{"tick@10", "tick@45", "tick@45", "tick@45", "tick@50"}));
}

TEST_F(EventLoopTest, TickSetWhileRunningCountsFromThatMomentAndCanBeRemoved) {
  static int ticks;
  run_in_thread("Main", [] {
    loop = omek_event_loop_alloc();
    OmekEventLoopTimer* later = omek_event_loop_timer_alloc(loop, [](void*) {
      // Set 1000 ticks into the run: counted from the start of the run instead, the tick would
      // have a hundred missed periods to deliver at once.
      omek_event_loop_tick_set(loop, 10, [](void*) {
        note(at("tick", omek_get_tick()));
        // Removes the tick from inside its own callback; an interval of 0 is accepted because the
        // callback is null.
        if (++ticks == 2) omek_event_loop_tick_set(loop, 0, nullptr, nullptr);
      }, nullptr);
    }, OmekEventLoopTimerTypeOnce, nullptr);
    omek_event_loop_timer_start(later, 1000);
    // Leaves the loop running long after the removal, so a tick that was still set would add
    // entries from 1030 on.
    OmekEventLoopTimer* stop = stop_after(2000);
    base_tick = omek_get_tick();
    omek_event_loop_run(loop);
    omek_event_loop_timer_free(later);
    omek_event_loop_timer_free(stop);
    omek_event_loop_free(loop);
  });
  EXPECT_EQ(trace, (Trace{"tick@1010", "tick@1020"}));
}

// ---------------------------------------------------------------------------
// Stop, run again, free

TEST_F(EventLoopTest, StopFromAnotherThreadOrAnInterruptEndsTheRunAtItsNextWakeUp) {
  struct Row {
    const char* label;
    void (*stop)();
  };
  const Row rows[] = {
      {"another thread", [] { omek_event_loop_stop(loop); }},
      {"an interrupt", [] { raise_interrupt([] { omek_event_loop_stop(loop); }); }},
  };
  run_in_thread("Main", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      loop = omek_event_loop_alloc();
      base_tick = omek_get_tick();
      // The row is captured by reference, which holds because the thread is joined before the loop
      // moves to the next row.
      OmekThread* stopper = start_thread("Stopper", [&row] {
        omek_delay_tick(5);
        row.stop();
      });
      omek_event_loop_run(loop);
      // The loop has nothing else to do, so it sleeps until the stop, and the run takes exactly
      // the stopper's delay.
      EXPECT_EQ(omek_get_tick() - base_tick, 5u);
      // The run can return while the stopper is still inside its call to stop, so the loop may not
      // be freed before the thread is done.
      join_thread(stopper);
      omek_event_loop_free(loop);
    }
  });
}

// When the Stop bit arrives together with others, the run returns without processing them and has
// to put them back; otherwise the work would wait for a notification that does not come again.
TEST_F(EventLoopTest, WorkPostedWithTheStopIsLeftForTheNextRun) {
  struct Row {
    const char* label;
    void (*post)();
  };
  // The rows post through plain function pointers, so the queue and the timer of the current
  // iteration are reached through statics.
  static OmekMessageQueue* queue;
  static OmekEventLoopTimer* timer;
  const Row rows[] = {
      {"a ready subscription", [] {
         // The message is put before the subscription exists, so the subscription is ready because
         // of its level alone.
         uint32_t v = 1;
         omek_message_queue_put(queue, &v, 0);
         omek_event_loop_subscribe_message_queue(loop, queue, kIn, [](void* object, void*) {
           uint32_t v;
           omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &v, 0);
           note(at("done", omek_get_tick()));
         }, nullptr);
       }},
      {"a deferred call", [] {
         omek_event_loop_pend_callback(loop, [](void*) { note(at("done", omek_get_tick())); }, nullptr);
       }},
      {"a custom event", [] {
         omek_event_loop_set_custom_event_callback(loop, [](uint32_t, void*) { note(at("done", omek_get_tick())); },
                                                   nullptr);
         omek_event_loop_set_custom_event(loop, 0x2);
       }},
      {"a timer request", [] { omek_event_loop_timer_start(timer, 0); }},
  };
  run_in_thread("Main", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      trace.clear();
      size_t heap_before = memmgr_get_free_heap();
      loop = omek_event_loop_alloc();
      queue = omek_message_queue_alloc(2, sizeof(uint32_t));
      timer = omek_event_loop_timer_alloc(loop, [](void*) { note(at("done", omek_get_tick())); },
                                          OmekEventLoopTimerTypeOnce, nullptr);
      row.post();
      // Comes after the post and before the run, so the first wake-up carries both the work and
      // the stop.
      omek_event_loop_stop(loop);
      omek_event_loop_run(loop);
      EXPECT_EQ(trace, Trace{}) << "processed by the run that was stopped";

      // The base is reset so that the tick in the note measures the second run alone.
      base_tick = omek_get_tick();
      // Stops the second run much later than the work is expected, so work found at that wake-up
      // would read "done@100".
      OmekThread* stopper = start_thread("Stopper", [] {
        omek_delay_tick(100);
        omek_event_loop_stop(loop);
      });
      omek_event_loop_run(loop);
      join_thread(stopper);
      // Tick 0 shows that the work was still signalled when the second run began, and the single
      // entry that it was done once.
      EXPECT_EQ(trace, Trace{"done@0"});

      unsubscribe_if_subscribed(queue);
      omek_message_queue_free(queue);
      omek_event_loop_timer_free(timer);
      omek_event_loop_free(loop);
      EXPECT_EQ(memmgr_get_free_heap(), heap_before);
    }
  });
}

TEST_F(EventLoopTest, FreeDropsDeferredCallsAndLogsTheBitsNobodyProcessed) {
  // Would be set by the deferred call; it is read after the thread has ended, when nothing can run
  // the call any more.
  static bool ran;
  size_t heap_before = 0, heap_after = 0;
  run_in_thread("Main", [&] {
    heap_before = memmgr_get_free_heap();
    loop = omek_event_loop_alloc();
    omek_event_loop_pend_callback(loop, [](void*) { ran = true; }, nullptr);
    // The stop makes the run return at once and leave the Pending bit set for the free to find.
    omek_event_loop_stop(loop);
    omek_event_loop_run(loop);
    omek_event_loop_free(loop);
    heap_after = memmgr_get_free_heap();
    // The next loop of this thread starts from a clean notification.
    loop = omek_event_loop_alloc();
    // This loop has no work besides the stop, which its run consumes, so its free has nothing to
    // log. The heap was read before it and is not affected.
    omek_event_loop_stop(loop);
    omek_event_loop_run(loop);
    omek_event_loop_free(loop);
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(heap_after, heap_before);
  // 0x8 is the Pending bit alone: the Stop bit was consumed by the run and is not reported.
  EXPECT_NE(log_.find("[D][OmekEventLoop] \x1b[0mSome events were not processed: 0x8\r\n"), std::string::npos)
      << log_;
  size_t first = log_.find("Some events were not processed");
  EXPECT_EQ(log_.find("Some events were not processed", first + 1), std::string::npos)
      << "a loop whose run consumed everything logs nothing";
}

TEST_F(EventLoopTest, FreeReleasesTimersWhoseFreeIsStillQueued) {
  size_t heap_before = 0, heap_after = 0;
  run_in_thread("Main", [&] {
    heap_before = memmgr_get_free_heap();
    loop = omek_event_loop_alloc();
    OmekEventLoopTimer* timer = stop_after(1);
    omek_event_loop_run(loop);  // the timer ran: it is applied and inactive
    // Has no request applied to it yet, unlike the timer above, so the two frees start from
    // different states.
    OmekEventLoopTimer* never_started = omek_event_loop_timer_alloc(loop, [](void*) {}, OmekEventLoopTimerTypeOnce,
                                                                    nullptr);
    // No turn of the loop follows these frees, so their requests are still queued when the loop
    // itself is freed. The loop has to apply them before it checks that no timer is left.
    omek_event_loop_timer_free(timer);
    omek_event_loop_timer_free(never_started);
    omek_event_loop_free(loop);
    heap_after = memmgr_get_free_heap();
  });
  EXPECT_EQ(heap_after, heap_before);
}

// ---------------------------------------------------------------------------
// The signal slot

TEST_F(EventLoopTest, LoopAnswersTheExitSignalOfItsThreadByStopping) {
  static OmekThread* owner;
  static bool results[3];
  bool installed = false, cleared = false;
  run_in_thread("Main", [&] {
    owner = omek_thread_get_current();
    loop = omek_event_loop_alloc();
    // The context must be the loop itself, since that is how the callback knows which loop to
    // stop.
    installed = omek_thread_get_signal_callback(owner) != nullptr && owner->signal_context == loop;
    base_tick = omek_get_tick();
    OmekThread* signaller = start_thread("Signaller", [] {
      omek_delay_tick(5);
      // The callback is called directly, from another thread, so that its answer can be kept: true
      // means the signal was handled, false leaves it to others.
      results[0] = owner->signal_callback(OmekSignalAboutToExit, nullptr, owner->signal_context);
      results[1] = owner->signal_callback(OmekSignalCustom, nullptr, owner->signal_context);
      omek_delay_tick(5);
      results[2] = owner->signal_callback(OmekSignalExit, nullptr, owner->signal_context);
    });
    omek_event_loop_run(loop);
    // The first two signals come at 5 and Exit at 10, so a run of 10 ticks shows that the loop
    // ignored the earlier ones.
    EXPECT_EQ(omek_get_tick() - base_tick, 10u) << "only Exit stops the loop";
    join_thread(signaller);
    omek_event_loop_free(loop);
    cleared = omek_thread_get_signal_callback(owner) == nullptr;
  });
  EXPECT_TRUE(installed);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(cleared);
}

TEST_F(EventLoopTest, SignalCallbackOfTheThreadIsLeftAlone) {
  // A callback unlike the loop's own, static so that the plus sign below can turn it into the same
  // function pointer for each comparison.
  static auto own = [](uint32_t, void*, void*) { return false; };
  bool kept_by_alloc = false, kept_by_free = false;
  run_in_thread("Main", [&] {
    OmekThread* self = omek_thread_get_current();
    // Has to be set before the loop is allocated, since that is when the loop looks whether the
    // slot is free.
    omek_thread_set_signal_callback(self, own, nullptr);
    loop = omek_event_loop_alloc();
    kept_by_alloc = omek_thread_get_signal_callback(self) == +own;
    omek_event_loop_free(loop);
    // The loop may clear the slot when it is freed only if it installed the callback itself.
    kept_by_free = omek_thread_get_signal_callback(self) == +own;
    omek_thread_set_signal_callback(self, nullptr, nullptr);
  });
  EXPECT_TRUE(kept_by_alloc);
  EXPECT_TRUE(kept_by_free);
}

// ---------------------------------------------------------------------------
// Misuse

TEST_F(EventLoopTest, MisuseIsAFatalCheck) {
  // In this style the child process of a death test starts the test program again instead of
  // continuing a fork, which suits a process that has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    void (*misuse)();
    // A regular expression, hence the escaped brackets around the thread name.
    const char* report;
  };
  static OmekMessageQueue* queue;
  // A valid callback for the rows that misuse something else, so that the check on a null callback
  // cannot be what stops them.
  static auto nothing = [](void*, void*) {};
  // Creates a queue and also keeps it in the static, so a row can pass the result once and name
  // the same queue again later.
  static auto new_queue = [] { return queue = omek_message_queue_alloc(1, 4); };
  const Row rows[] = {
      {"a null loop to stop", [] { omek_event_loop_stop(nullptr); }, "\\[Main\\] omek_check failed"},
      {"a null loop to post to", [] { omek_event_loop_set_custom_event(nullptr, 1); }, "\\[Main\\] omek_check failed"},
      {"a loop made by a task outside the thread layer", [] {
         // The timer callback runs in the timer service's own task, which the thread layer did not
         // create; the delay gives it time to fire before the row ends.
         omek_timer_start(omek_timer_alloc([](void*) { omek_event_loop_alloc(); }, OmekTimerTypeOnce, nullptr), 1);
         omek_delay_tick(5);
       }, "\\[TimersSrv\\] omek_check failed"},
      {"subscribing the same queue twice", [] {
         loop = omek_event_loop_alloc();
         omek_event_loop_subscribe_message_queue(loop, new_queue(), kIn, nothing, nullptr);
         // The other direction is asked for, and its slot is free, yet a loop holds one
         // subscription per object.
         omek_event_loop_subscribe_message_queue(loop, queue, kOut, nothing, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"a second subscriber for one direction, in another loop", [] {
         loop = omek_event_loop_alloc();
         omek_event_loop_subscribe_message_queue(loop, new_queue(), kIn, nothing, nullptr);
         in_other_thread([] {
           // The other thread allocates its own loop, so the owner check passes and the taken In
           // slot is what stops it.
           omek_event_loop_subscribe_message_queue(omek_event_loop_alloc(), queue, kIn, nothing, nullptr);
         });
       }, "\\[Other\\] omek_check failed"},
      {"no direction", [] {
         // A flag without a direction selects neither slot. This and the next row end in a crash
         // with its own message rather than in a failed check.
         omek_event_loop_subscribe_message_queue(omek_event_loop_alloc(), new_queue(), OmekEventLoopEventFlagEdge,
                                                 nothing, nullptr);
       }, "\\[Main\\] Fatal Error"},
      {"both directions at once", [] {
         omek_event_loop_subscribe_message_queue(omek_event_loop_alloc(), new_queue(), OmekEventLoopEventMask, nothing,
                                                 nullptr);
       }, "\\[Main\\] Fatal Error"},
      {"an unknown flag", [] {
         omek_event_loop_subscribe_message_queue(omek_event_loop_alloc(), new_queue(),
                                                 static_cast<OmekEventLoopEvent>(kIn | 0x10), nothing, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"a null callback", [] {
         omek_event_loop_subscribe_semaphore(omek_event_loop_alloc(), omek_semaphore_alloc(1, 0), kIn, nullptr,
                                             nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"a null object", [] {
         omek_event_loop_subscribe_stream_buffer(omek_event_loop_alloc(), nullptr, kIn, nothing, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"unsubscribing an object that is not subscribed", [] {
         omek_event_loop_unsubscribe(omek_event_loop_alloc(), new_queue());
       }, "\\[Main\\] omek_check failed"},
      {"subscribing from another thread", [] {
         loop = omek_event_loop_alloc();
         // The queue is made by the owner, so the subscription from the other thread is wrong in
         // nothing but its caller.
         new_queue();
         in_other_thread([] { omek_event_loop_subscribe_message_queue(loop, queue, kIn, nothing, nullptr); });
       }, "\\[Other\\] omek_check failed"},
      {"unsubscribing from another thread", [] {
         loop = omek_event_loop_alloc();
         omek_event_loop_subscribe_message_queue(loop, new_queue(), kIn, nothing, nullptr);
         in_other_thread([] { omek_event_loop_unsubscribe(loop, queue); });
       }, "\\[Other\\] omek_check failed"},
      {"a deferred call from another thread", [] {
         loop = omek_event_loop_alloc();
         in_other_thread([] { omek_event_loop_pend_callback(loop, [](void*) {}, nullptr); });
       }, "\\[Other\\] omek_check failed"},
      {"a null deferred call", [] { omek_event_loop_pend_callback(omek_event_loop_alloc(), nullptr, nullptr); },
       "\\[Main\\] omek_check failed"},
      {"a null custom-event callback", [] {
         omek_event_loop_set_custom_event_callback(omek_event_loop_alloc(), nullptr, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"a tick of 0 ticks", [] { omek_event_loop_tick_set(omek_event_loop_alloc(), 0, [](void*) {}, nullptr); },
       "\\[Main\\] omek_check failed"},
      {"running from another thread", [] {
         loop = omek_event_loop_alloc();
         in_other_thread([] { omek_event_loop_run(loop); });
       }, "\\[Other\\] omek_check failed"},
      {"running from inside its own callback", [] {
         loop = omek_event_loop_alloc();
         // A deferred call runs inside the loop's turn, so the loop is in its running state when
         // this asks to run it again.
         omek_event_loop_pend_callback(loop, [](void*) { omek_event_loop_run(loop); }, nullptr);
         omek_event_loop_run(loop);
       }, "\\[Main\\] omek_check failed"},
      {"freeing a running loop", [] {
         loop = omek_event_loop_alloc();
         omek_event_loop_pend_callback(loop, [](void*) { omek_event_loop_free(loop); }, nullptr);
         omek_event_loop_run(loop);
       }, "\\[Main\\] omek_check failed"},
      {"freeing from another thread", [] {
         loop = omek_event_loop_alloc();
         in_other_thread([] { omek_event_loop_free(loop); });
       }, "\\[Other\\] omek_check failed"},
      {"freeing a loop with an active timer", [] {
         loop = omek_event_loop_alloc();
         // The start is still a queued request here. The free applies it first, and the timer that
         // becomes active is then one that was not freed.
         omek_event_loop_timer_start(omek_event_loop_timer_alloc(loop, [](void*) {}, OmekEventLoopTimerTypeOnce,
                                                                 nullptr), 100);
         omek_event_loop_free(loop);
       }, "\\[Main\\] omek_check failed"},
      {"freeing a loop that still has a subscription", [] {
         loop = omek_event_loop_alloc();
         // An edge subscription to an empty queue is not in the waiting list, so this row covers
         // the subscribed but idle case; the next one covers the waiting case.
         omek_event_loop_subscribe_message_queue(loop, new_queue(), kIn | kEdge, nothing, nullptr);
         omek_event_loop_free(loop);
       }, "\\[Main\\] omek_check failed"},
      {"freeing a loop with a waiting subscription", [] {
         loop = omek_event_loop_alloc();
         uint32_t v = 0;
         // The message makes the level hold, so the subscription below starts waiting at once.
         omek_message_queue_put(new_queue(), &v, 0);
         omek_event_loop_subscribe_message_queue(loop, queue, kIn, nothing, nullptr);
         omek_event_loop_free(loop);
       }, "\\[Main\\] omek_check failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row runs in a child process, so the stop ends that process and leaves the test to go on
    // with the next row. Both the exit code of 1 and the report have to match.
    EXPECT_EXIT(run_in_thread("Main", row.misuse), ::testing::ExitedWithCode(1), row.report);
  }
}
