// Observable states on a booted core runtime in virtual time: the zeroed
// value, notification on subscribe and on every release, the lock around
// the callbacks and its 5000-tick limit, the fatal checks and the heap
// balance.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_record_test_support.h"
#include "omek_thread.h"

using record_test::join;
using record_test::start;
using velkor::testing::CoreTest;
using RecordStateTest = CoreTest;

namespace {

// One callback as remember() saw it. The value is a copy taken during the call, so a later write
// to the state does not change it.
struct Call {
  std::string subscriber;
  uint32_t value;  // the first four bytes of the item
  OmekThreadId thread;
};
// Filled in call order by whichever thread runs the callback. It outlives a single test, so a test
// that reads it clears it just before the step it measures.
std::vector<Call> calls;

// The context of each subscription is its name; items are uint32_t.
void remember(const void* item, void* context) {
  uint32_t value;
  // Four bytes are read whatever the item's size, so the state must hold at least that many. The
  // 24-byte state of the heap test is recorded by its first four.
  memcpy(&value, item, sizeof value);
  calls.push_back({static_cast<const char*>(context), value, omek_thread_get_current_id()});
}

std::vector<std::string> names_of(const std::vector<Call>& list) {
  std::vector<std::string> names;
  for (const Call& c : list) names.push_back(c.subscriber);
  return names;
}

// Writes under the lock. The release notifies before it unlocks, so every subscriber has been
// called with the new value by the time this returns.
void set_value(OmekState* state, uint32_t value) {
  *static_cast<uint32_t*>(omek_state_acquire(state)) = value;
  omek_state_release(state);
}

}  // namespace

// Sizes 1 and 3 are not multiples of a word, so a copy rounded up to whole words would spill into
// the guard bytes.
TEST_F(RecordStateTest, NewStateHoldsItemSizeZeroBytesAndGetCopiesExactlyThose) {
  constexpr size_t kGuard = 8;
  const size_t sizes[] = {1, 3, 8, 100};
  std::vector<std::vector<uint8_t>> outs;
  run_in_thread("Main", [&] {
    for (size_t size : sizes) {
      OmekState* state = omek_state_alloc(size);
      // The non-zero fill tells both failures apart from success: a byte that get did not copy
      // stays 0xA5, and a byte written past the item changes the guard.
      std::vector<uint8_t> out(size + kGuard, 0xA5);
      omek_state_get(state, out.data());
      outs.push_back(out);
      omek_state_free(state);
    }
  });
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::vector<uint8_t> expected(sizes[i], 0);
    // Only the added bytes take the fill: size 3 expects three zeros and then eight times 0xA5.
    expected.resize(sizes[i] + kGuard, 0xA5);
    EXPECT_EQ(outs[i], expected);
  }
}

// The mixed field widths leave padding inside Item, so the fields are compared one by one and the
// padding bytes are left out.
TEST_F(RecordStateTest, ValueWrittenThroughAcquireIsReadBackWholeByGet) {
  struct Item {
    uint8_t a;
    uint32_t b;
    uint16_t c;
  };
  Item read{};
  run_in_thread("Main", [&] {
    OmekState* state = omek_state_alloc(sizeof(Item));
    auto* item = static_cast<Item*>(omek_state_acquire(state));
    // The value starts right after an object declared alignas(8), whose size is therefore a
    // multiple of 8. It is aligned to 8 as long as the heap's block is.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % alignof(uint64_t), 0u);
    *item = Item{7, 0xDEADBEEF, 0x1234};
    omek_state_release(state);
    omek_state_get(state, &read);
    omek_state_free(state);
  });
  EXPECT_EQ(read.a, 7);
  EXPECT_EQ(read.b, 0xDEADBEEFu);
  EXPECT_EQ(read.c, 0x1234);
}

TEST_F(RecordStateTest, SubscribeCallsOnlyTheNewSubscriberOnceWithTheCurrentValue) {
  std::vector<Call> on_first, on_second;
  run_in_thread("Main", [&] {
    OmekState* state = omek_state_alloc(sizeof(uint32_t));
    calls.clear();
    OmekStateSub* a = omek_state_subscribe(state, remember, (void*)"A");
    on_first = calls;
    // A is called here too, with 42. The clear that follows drops that call, so on_second holds
    // only what subscribing B caused.
    set_value(state, 42);
    calls.clear();
    OmekStateSub* b = omek_state_subscribe(state, remember, (void*)"B");
    on_second = calls;
    omek_state_unsubscribe(a);
    omek_state_unsubscribe(b);
    omek_state_free(state);
  });
  ASSERT_EQ(on_first.size(), 1u);
  EXPECT_EQ(on_first[0].subscriber, "A");
  EXPECT_EQ(on_first[0].value, 0u);  // zero-filled at creation
  ASSERT_EQ(on_second.size(), 1u);
  EXPECT_EQ(on_second[0].subscriber, "B");
  EXPECT_EQ(on_second[0].value, 42u);
}

// Each row builds a fresh state with A, B and C, removes some of them and releases twice. The
// removals cover unlinking at the head, in the middle, at the tail, and of the last remaining
// member.
TEST_F(RecordStateTest, EveryReleaseNotifiesOldestFirstAlsoWithoutAChange) {
  struct Row {
    const char* label;
    // Applied in the order given. For {2, 0}, removing C makes B the tail, then removing A makes B
    // the head as well.
    std::vector<int> unsubscribe;  // indices into A, B, C
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"A, B, C subscribed", {}, {"A", "B", "C"}},
      {"oldest removed", {0}, {"B", "C"}},
      {"middle removed", {1}, {"A", "C"}},
      {"newest removed", {2}, {"A", "B"}},
      {"newest then oldest removed", {2, 0}, {"B"}},
      {"all removed", {0, 2, 1}, {}},
  };
  static const char* const names[] = {"A", "B", "C"};
  std::vector<std::vector<Call>> changed(rows.size()), unchanged(rows.size());
  run_in_thread("Main", [&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      OmekState* state = omek_state_alloc(sizeof(uint32_t));
      OmekStateSub* subs[3];
      // The cast only fits the void* context; remember() reads the name and does not write to it.
      for (int s = 0; s < 3; ++s) subs[s] = omek_state_subscribe(state, remember, const_cast<char*>(names[s]));
      for (int s : rows[i].unsubscribe) {
        omek_state_unsubscribe(subs[s]);
        // Unsubscribing has freed the handle, so it is marked as gone for the cleanup loop below.
        subs[s] = nullptr;
      }
      calls.clear();
      set_value(state, 5);
      changed[i] = calls;
      calls.clear();
      // Nothing is written between the two calls: the release must notify all the same, and with
      // the 5 left from before.
      omek_state_acquire(state);
      omek_state_release(state);
      unchanged[i] = calls;
      // Freeing a state checks that its list is empty, so the remaining subscribers have to go
      // first.
      for (OmekStateSub* sub : subs)
        if (sub) omek_state_unsubscribe(sub);
      omek_state_free(state);
    }
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(names_of(changed[i]), rows[i].expected);
    EXPECT_EQ(names_of(unchanged[i]), rows[i].expected);
    for (const Call& c : changed[i]) EXPECT_EQ(c.value, 5u);
    for (const Call& c : unchanged[i]) EXPECT_EQ(c.value, 5u);
  }
}

// Subscribers run in the writer's thread with the lock held: a reader in
// another thread waits until the release (and its callbacks) is over, and
// then sees the new value.
TEST_F(RecordStateTest, CallbacksRunInTheReleasingThreadWithTheStateLocked) {
  constexpr uint32_t kCallbackTicks = 10;
  // Static, like read_value and late, because the rows hold plain function pointers and a lambda
  // that captures locals does not convert to one.
  static OmekState* state;
  struct Row {
    const char* label;
    void (*contend)();
  };
  static uint32_t read_value;
  static OmekStateSub* late;
  const Row rows[] = {
      {"get", [] { omek_state_get(state, &read_value); }},
      {"acquire and release", [] {
         read_value = *static_cast<uint32_t*>(omek_state_acquire(state));
         omek_state_release(state);
       }},
      {"subscribe", [] { late = omek_state_subscribe(state, remember, (void*)"late"); }},
  };
  struct Result {
    OmekThreadId writer = nullptr, notified_in = nullptr;
    uint32_t released_at = 0, contender_done_at = 0, read = 0;
    std::vector<std::string> order;
  };
  std::vector<Result> results(std::size(rows));
  run_in_thread("Main", [&] {
    for (size_t i = 0; i < std::size(rows); ++i) {
      Result& r = results[i];
      state = omek_state_alloc(sizeof(uint32_t));
      read_value = 0;
      late = nullptr;
      static bool slow_enabled;
      // Off while subscribing, since that first call runs in Main and would delay it before the
      // writer exists.
      slow_enabled = false;
      OmekStateSub* slow = omek_state_subscribe(state, [](const void* item, void* context) {
        remember(item, context);
        if (slow_enabled) omek_delay_tick(kCallbackTicks);  // the contender runs meanwhile
      }, (void*)"slow");
      slow_enabled = true;
      calls.clear();
      std::function<void()> writer = [&] {
        r.writer = omek_thread_get_current_id();
        // Taken before the lock, so the ten ticks spent in the callback all lie after this moment.
        r.released_at = omek_get_tick();
        set_value(state, 99);
      };
      std::function<void()> contender = [&] {
        rows[i].contend();
        r.contender_done_at = omek_get_tick();
      };
      // The writer runs once Main blocks in the delay: it takes the lock, stores 99 and sleeps in
      // the callback until tick 10, counted from its start. The contender starts at tick 1 and has
      // to wait for the lock until the callback returns.
      OmekThread* w = start("Writer", &writer);
      omek_delay_tick(1);  // the writer is inside the slow callback
      OmekThread* c = start("Contender", &contender);
      join(w);
      join(c);
      slow_enabled = false;
      // The first entry is the writer's, because the contender cannot cause a notification before
      // it gets the lock.
      r.notified_in = calls.empty() ? nullptr : calls[0].thread;
      r.order = names_of(calls);
      r.read = read_value;
      omek_state_unsubscribe(slow);
      if (late) omek_state_unsubscribe(late);
      omek_state_free(state);
    }
  });
  // A get notifies nobody, so only the writer's call is there. A contender that acquires and
  // releases calls the slow subscriber a second time, and one that subscribes calls only the new
  // subscriber.
  const std::vector<std::string> expected_orders[] = {{"slow"}, {"slow", "slow"}, {"slow", "late"}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    const Result& r = results[i];
    EXPECT_EQ(r.notified_in, r.writer);
    // A lower bound, not an exact time: the contender's own release in the second row runs the
    // slow callback again and adds its ten ticks.
    EXPECT_GE(r.contender_done_at, r.released_at + kCallbackTicks);
    EXPECT_EQ(r.order, expected_orders[i]);
  }
  // The subscribe row is left out because it does not store into read_value.
  EXPECT_EQ(results[0].read, 99u);
  EXPECT_EQ(results[1].read, 99u);
}

// The lock waits up to 5000 ticks for another holder; longer is fatal in
// the waiting thread.
TEST_F(RecordStateTest, LockHeldByAnotherThreadJustUnderTheLimitIsWaitedFor) {
  uint32_t value = 0, waited = 0;
  run_in_thread("Main", [&] {
    // Static so that the holder's lambda can use it without a capture.
    static OmekState* state;
    state = omek_state_alloc(sizeof(uint32_t));
    std::function<void()> holder = [] {
      *static_cast<uint32_t*>(omek_state_acquire(state)) = 3;
      omek_delay_tick(OMEK_STATE_LOCK_TIMEOUT_TICKS - 1);
      omek_state_release(state);
    };
    OmekThread* h = start("Holder", &holder);
    omek_delay_tick(1);  // at tick 1 the holder has had the lock for 1 tick
    uint32_t t0 = omek_get_tick();
    omek_state_get(state, &value);
    waited = omek_get_tick() - t0;
    join(h);
    omek_state_free(state);
  });
  EXPECT_EQ(value, 3u);
  // Counted from the start of the holder, it locks at tick 0 and releases at 4999. Main asks at
  // tick 1, so it waits 4998 ticks, two less than the limit of 5000.
  EXPECT_EQ(waited, OMEK_STATE_LOCK_TIMEOUT_TICKS - 2);
}

TEST_F(RecordStateTest, LockHeldByAnotherThreadLongerThanTheLimitIsFatalInTheWaiter) {
  // In this style the child process runs the test anew from its start, instead of carrying on from
  // a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The waiter starts waiting at tick 1; a watcher logs at tick 5000, one
  // tick before the limit, so the report must follow that line.
  EXPECT_EXIT(run_in_thread("Waiter", [] {
    static OmekState* state;
    state = omek_state_alloc(sizeof(uint32_t));
    // Static because the thread keeps a pointer to the function, and no join here makes the
    // waiter's lambda outlast it.
    static std::function<void()> holder = [] {
      omek_state_acquire(state);
      // Keeps the lock until tick 5100. The waiter starts at tick 1 and gives up at 5001, well
      // before that.
      omek_delay_tick(OMEK_STATE_LOCK_TIMEOUT_TICKS + 100);
      omek_state_release(state);
    };
    static std::function<void()> watcher = [] {
      // Started at tick 1, so 4999 ticks later it logs at tick 5000.
      omek_delay_tick(OMEK_STATE_LOCK_TIMEOUT_TICKS - 1);
      OMEK_LOG_I("Test", "tick %lu", (unsigned long)omek_get_tick());
    };
    start("Holder", &holder);
    omek_delay_tick(1);
    start("Watcher", &watcher);
    uint32_t value;
    omek_state_get(state, &value);
  }), ::testing::ExitedWithCode(1), "\\[I\\]\\[Test\\] .\\[0mtick 5000\r\n.*\\[CRASH\\]\\[Waiter\\] omek_check failed");
}

TEST_F(RecordStateTest, SubscribeReleaseUnsubscribeCyclesGiveTheHeapBack) {
  size_t before = 0, after = 0;
  run_in_thread("Main", [&] {
    // Both readings are taken inside the thread, so whatever the thread itself occupies counts in
    // both and cancels out.
    before = memmgr_get_free_heap();
    for (int cycle = 0; cycle < 3; ++cycle) {
      OmekState* state = omek_state_alloc(24);
      OmekStateSub* subs[3];
      for (auto& s : subs) s = omek_state_subscribe(state, remember, (void*)"x");
      set_value(state, uint32_t(cycle));
      // The order middle, oldest, newest takes a different unlinking path each time: both
      // neighbours, then only a next one, then none.
      omek_state_unsubscribe(subs[1]);
      omek_state_unsubscribe(subs[0]);
      omek_state_unsubscribe(subs[2]);
      omek_state_free(state);
    }
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(after, before);
}

// --- fatal checks ----------------------------------------------------------

namespace {
// Shared with the callbacks below, which are plain function pointers and cannot capture the state
// or the handle.
OmekState* misused;
OmekStateSub* misused_sub;

// A state whose subscriber does `inside` when it is called the second time
// (the first call is the one of subscribing).
void release_into(OmekStateCallback inside) {
  static OmekStateCallback action;
  static int count;
  action = inside;
  count = 0;
  misused = omek_state_alloc(sizeof(uint32_t));
  // The handle is stored before the second call happens, so an action that unsubscribes finds it
  // set.
  misused_sub = omek_state_subscribe(misused, [](const void* item, void* context) {
    if (++count == 2) action(item, context);
  }, nullptr);
  // The release in here makes the second call, so the action runs in this thread with the lock
  // held and the notifying flag set.
  set_value(misused, 1);
}

// A state with a subscriber that ends the process with the deadline status
// once it is called more than `calls` times (subscribing is the first): a
// release that must stop before notifying fails the test if it does not.
OmekState* state_with_tripwire(int calls) {
  OmekState* state = omek_state_alloc(sizeof(uint32_t));
  static int allowed, count;
  // With 1, subscribing uses up the allowance and the first notification exits. With 2, one
  // regular release may notify and the next one exits.
  allowed = calls;
  count = 0;
  // The handle is dropped, so the state cannot be freed; its users end the process instead.
  omek_state_subscribe(state, [](const void*, void*) {
    if (++count > allowed) _exit(record_test::kDeadlineStatus);
  }, nullptr);
  return state;
}
}  // namespace

TEST_F(RecordStateTest, MisuseIsFatalAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    void (*misuse)();
    // A regular expression for the error output. Besides the message it names the thread, so a
    // stop in some other thread does not pass.
    const char* report;
  };
  const Row rows[] = {
      {"get from a callback", [] {
         release_into([](const void*, void*) {
           uint32_t v;
           omek_state_get(misused, &v);
         });
       }, "\\[Main\\] omek_check failed"},
      {"acquire from a callback", [] { release_into([](const void*, void*) { omek_state_acquire(misused); }); },
       "\\[Main\\] omek_check failed"},
      {"release from a callback", [] {
         release_into([](const void*, void*) {
           // The caller does hold the lock here, so the ownership check passes and it is the
           // notifying flag that must stop the release.
           omek_state_release(misused);
           _exit(record_test::kDeadlineStatus);  // it must not return
         });
       }, "\\[Main\\] omek_check failed"},
      {"subscribe from a callback",
       [] { release_into([](const void*, void*) { omek_state_subscribe(misused, remember, (void*)"x"); }); },
       "\\[Main\\] omek_check failed"},
      {"unsubscribe from a callback",
       [] { release_into([](const void*, void*) { omek_state_unsubscribe(misused_sub); }); },
       "\\[Main\\] omek_check failed"},
      {"get from the first call of a subscriber", [] {
         // Assigned before subscribing, because the callback already uses it during the subscribe
         // call, which also runs with the lock held.
         misused = omek_state_alloc(4);
         omek_state_subscribe(misused, [](const void*, void*) {
           uint32_t v;
           omek_state_get(misused, &v);
         }, nullptr);
       }, "\\[Main\\] omek_check failed"},
      {"acquiring twice", [] {
         OmekState* state = omek_state_alloc(4);
         omek_state_acquire(state);
         omek_state_acquire(state);
       }, "\\[Main\\] omek_check failed"},
      {"get while holding the lock", [] {
         OmekState* state = omek_state_alloc(4);
         uint32_t v;
         omek_state_acquire(state);
         omek_state_get(state, &v);
       }, "\\[Main\\] omek_check failed"},
      {"release without acquire", [] { omek_state_release(state_with_tripwire(1)); }, "\\[Main\\] omek_check failed"},
      {"release twice", [] {
         // Two calls are allowed: the one of subscribing and the one of the first release.
         OmekState* state = state_with_tripwire(2);
         omek_state_acquire(state);
         omek_state_release(state);
         // The mutex has no owner any more, so the ownership check fails before a third call can
         // trip the wire.
         omek_state_release(state);
       }, "\\[Main\\] omek_check failed"},
      {"release of a lock another thread holds", [] {
         static OmekState* state;
         state = state_with_tripwire(1);
         static std::function<void()> holder = [] {
           omek_state_acquire(state);
           // Long enough to still own the lock when Main tries to release it at tick 1.
           omek_delay_tick(50);
         };
         start("Holder", &holder);
         omek_delay_tick(1);
         omek_state_release(state);
       }, "\\[Main\\] omek_check failed"},
      {"freeing with a subscriber", [] {
         OmekState* state = omek_state_alloc(4);
         omek_state_subscribe(state, remember, (void*)"x");
         // The lock is free, so it is taken normally and the check for an empty list is what
         // fails.
         omek_state_free(state);
       }, "\\[Main\\] omek_check failed"},
      {"freeing while holding the lock", [] {
         OmekState* state = omek_state_alloc(4);
         omek_state_acquire(state);
         omek_state_free(state);
       }, "\\[Main\\] omek_check failed"},
      {"item size 0", [] { omek_state_alloc(0); }, "\\[Main\\] omek_check failed"},
      {"item size that overflows the object", [] { omek_state_alloc(SIZE_MAX); }, "\\[Main\\] omek_check failed"},
      {"item size larger than the heap", [] { omek_state_alloc(SIZE_MAX / 4); }, "\\[Main\\] out of memory"},
      {"acquire a null state", [] { omek_state_acquire(nullptr); }, "\\[Main\\] omek_check failed"},
      {"release a null state", [] { omek_state_release(nullptr); }, "\\[Main\\] omek_check failed"},
      {"get from a null state", [] {
         uint32_t v;
         omek_state_get(nullptr, &v);
       }, "\\[Main\\] omek_check failed"},
      {"get into a null buffer", [] { omek_state_get(omek_state_alloc(4), nullptr); }, "\\[Main\\] omek_check failed"},
      {"subscribe to a null state", [] { omek_state_subscribe(nullptr, remember, (void*)"x"); },
       "\\[Main\\] omek_check failed"},
      {"subscribe a null callback", [] { omek_state_subscribe(omek_state_alloc(4), nullptr, nullptr); },
       "\\[Main\\] omek_check failed"},
      {"unsubscribe a null handle", [] { omek_state_unsubscribe(nullptr); }, "\\[Main\\] omek_check failed"},
      {"free a null state", [] { omek_state_free(nullptr); }, "\\[Main\\] omek_check failed"},
      {"acquire from an interrupt", [] {
         // Set before the interrupt is enabled, since the handler reads it. The expected report
         // names the interrupt context and not Main, so the check must fail inside the handler.
         misused = omek_state_alloc(4);
         NVIC_SetVector(11, [] { omek_state_acquire(misused); });
         NVIC_EnableIRQ(11);
         NVIC_SetPendingIRQ(11);
         omek_delay_tick(1);
       }, "\\[CRASH\\]\\[ISR [^]]*\\] omek_check failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Re-entering the lock would otherwise end only at the lock's 5000-tick
    // limit; the deadline turns that into a failure.
    EXPECT_EXIT(run_in_thread("Main", [&] {
      // 100 ticks lie far below the lock's limit, yet leave room for the rows that sleep a tick
      // before the misuse.
      record_test::exit_after(100);
      row.misuse();
    }), ::testing::ExitedWithCode(1), row.report);
  }
}
