// Publish/subscribe hubs on a booted core runtime in virtual time: order of
// delivery, the hub's lock around the callbacks, the fatal checks and the
// heap balance.
#include <stdint.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_kernel.h"
#include "omek_record.h"
#include "omek_record_test_support.h"
#include "omek_thread.h"

using record_test::join;
using record_test::start;
using velkor::testing::CoreTest;
using RecordPubSubTest = CoreTest;

namespace {

// One call of remember. The name is copied, while the message is kept as a bare address that is
// compared but never read, so it may outlive what it points to.
struct Delivery {
  std::string subscriber;
  const void* message;
  OmekThreadId thread;
  uint32_t tick;
};
// Shared by the tests and not emptied between them, so a test that reads it clears it just before
// it publishes.
std::vector<Delivery> deliveries;

// The context of each subscription is its name.
void remember(const void* message, void* context) {
  // The context has to be a terminated string, never null, because a std::string is built from it.
  deliveries.push_back({static_cast<const char*>(context), message, omek_thread_get_current_id(), omek_get_tick()});
}

// Keeps the order of delivery, so comparing the result with an expected list checks the sequence
// as well as the names.
std::vector<std::string> names_of(const std::vector<Delivery>& list) {
  std::vector<std::string> names;
  for (const Delivery& d : list) names.push_back(d.subscriber);
  return names;
}

}  // namespace

TEST_F(RecordPubSubTest, EveryMessageGoesToEverySubscriberNewestFirst) {
  struct Row {
    const char* label;
    std::vector<int> unsubscribe;  // indices into A, B, C, in this order
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"A, B, C subscribed", {}, {"C", "B", "A"}},
      {"newest removed", {2}, {"B", "A"}},
      {"middle removed", {1}, {"C", "A"}},
      {"oldest removed", {0}, {"C", "B"}},
      {"all but one removed", {2, 0}, {"B"}},
      {"all removed", {1, 2, 0}, {}},
  };
  static const char* const names[] = {"A", "B", "C"};
  // Filled inside the thread and compared after it has ended; one slot per row, because deliveries
  // is cleared for the next row.
  std::vector<std::vector<Delivery>> seen(rows.size());
  int message = 0;
  run_in_thread("Main", [&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      OmekPubSub* hub = omek_pubsub_alloc();
      OmekPubSubSubscription* subs[3];
      for (int s = 0; s < 3; ++s) subs[s] = omek_pubsub_subscribe(hub, remember, const_cast<char*>(names[s]));
      // For {2, 0} the list starts as C, B, A; removing index 2 moves the head to B, removing
      // index 0 cuts the tail, and the publish reaches B alone.
      for (int s : rows[i].unsubscribe) omek_pubsub_unsubscribe(hub, subs[s]);
      deliveries.clear();
      omek_pubsub_publish(hub, &message);
      seen[i] = deliveries;
      // Freeing a hub that still has subscribers is fatal, so whatever the row left is removed
      // first. After {2, 0} that is only index 1; a second unsubscribe of the others would be
      // fatal too.
      for (int s = 0; s < 3; ++s)
        if (std::find(rows[i].unsubscribe.begin(), rows[i].unsubscribe.end(), s) == rows[i].unsubscribe.end())
          omek_pubsub_unsubscribe(hub, subs[s]);
      omek_pubsub_free(hub);
    }
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(names_of(seen[i]), rows[i].expected);
    for (const Delivery& d : seen[i]) EXPECT_EQ(d.message, &message);
  }
}

TEST_F(RecordPubSubTest, TheMessagePointerIsPassedUnchangedAndMayBeNull) {
  std::vector<const void*> messages;
  run_in_thread("Main", [&] {
    OmekPubSub* hub = omek_pubsub_alloc();
    // The callback is a plain function pointer, so the lambda captures nothing and gets the vector
    // through its context instead.
    OmekPubSubSubscription* sub = omek_pubsub_subscribe(hub, [](const void* message, void* list) {
      static_cast<std::vector<const void*>*>(list)->push_back(message);
    }, &messages);
    uint8_t first = 1, second = 2;
    omek_pubsub_publish(hub, &first);
    omek_pubsub_publish(hub, nullptr);
    omek_pubsub_publish(hub, &second);
    EXPECT_EQ(messages, (std::vector<const void*>{&first, nullptr, &second}));
    omek_pubsub_unsubscribe(hub, sub);
    omek_pubsub_free(hub);
  });
  // Checked outside the thread as well: a count of 3 shows that the body really ran as far as its
  // last publish.
  EXPECT_EQ(messages.size(), 3u);
}

TEST_F(RecordPubSubTest, NoSubscriberPublishesNothingAndReturns) {
  // An empty delivery list alone would also fit a body that never ran or a publish that never came
  // back; the flag rules out both.
  bool returned = false;
  run_in_thread("Main", [&] {
    OmekPubSub* hub = omek_pubsub_alloc();
    int message = 0;
    deliveries.clear();
    omek_pubsub_publish(hub, &message);
    omek_pubsub_free(hub);
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_TRUE(deliveries.empty());
}

// A callback keeps the hub: it runs in the publisher's thread, and another
// thread's subscribe, unsubscribe or publish waits until the publish that
// called it has returned.
TEST_F(RecordPubSubTest, CallbacksRunInThePublishingThreadWithTheHubLocked) {
  constexpr uint32_t kCallbackTicks = 10;
  // Static, because the row functions and the slow callback are lambdas without captures and could
  // not reach locals of the test.
  static OmekPubSub* hub;
  static OmekPubSubSubscription* slow;
  static OmekPubSubSubscription* late;
  struct Row {
    const char* label;
    void (*contend)();
    std::vector<std::string> expected;  // deliveries, the publisher's first
  };
  // In the first row "late" is linked only once the running publish has finished its walk, so it
  // gets nothing. In the last row each of the two publishes calls the slow subscriber once.
  const Row rows[] = {
      {"subscribe", [] { late = omek_pubsub_subscribe(hub, remember, (void*)"late"); }, {"slow"}},
      {"unsubscribe", [] {
         omek_pubsub_unsubscribe(hub, slow);
         // Tells the cleanup below that the handle is already gone; unsubscribing it again would
         // fail the check.
         slow = nullptr;
       }, {"slow"}},
      {"publish", [] { omek_pubsub_publish(hub, nullptr); }, {"slow", "slow"}},
  };
  struct Result {
    std::vector<Delivery> deliveries;
    OmekThreadId publisher = nullptr, contender = nullptr;
    uint32_t published_at = 0, contender_done_at = 0;
  };
  std::vector<Result> results(std::size(rows));
  run_in_thread("Main", [&] {
    for (size_t i = 0; i < std::size(rows); ++i) {
      Result& r = results[i];
      hub = omek_pubsub_alloc();
      late = nullptr;
      slow = omek_pubsub_subscribe(hub, [](const void* message, void* context) {
        // Recorded before the delay, so the tick in the entry is the moment the callback began,
        // not when it ended.
        remember(message, context);
        omek_delay_tick(kCallbackTicks);  // the contender runs meanwhile
      }, (void*)"slow");
      deliveries.clear();
      std::function<void()> publishing = [&] {
        r.publisher = omek_thread_get_current_id();
        r.published_at = omek_get_tick();
        omek_pubsub_publish(hub, nullptr);
      };
      std::function<void()> contender = [&] {
        r.contender = omek_thread_get_current_id();
        rows[i].contend();
        r.contender_done_at = omek_get_tick();
      };
      OmekThread* p = start("Publisher", &publishing);
      omek_delay_tick(1);  // the publisher is inside the slow callback
      OmekThread* c = start("Contender", &contender);
      // Both threads use the local function objects and r by reference, so they must have ended
      // before this round's scope closes and before the hub is freed.
      join(p);
      join(c);
      r.deliveries = deliveries;
      if (slow) omek_pubsub_unsubscribe(hub, slow);
      if (late) omek_pubsub_unsubscribe(hub, late);
      omek_pubsub_free(hub);
    }
  });
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    const Result& r = results[i];
    EXPECT_EQ(names_of(r.deliveries), rows[i].expected);
    // Stops here on an empty list, since the next line reads its first element.
    ASSERT_FALSE(r.deliveries.empty());
    EXPECT_EQ(r.deliveries[0].thread, r.publisher);
    // If the publish starts at tick 100, the contender starts about tick 101 but cannot get the
    // mutex before 110. Without the lock, a subscribe or unsubscribe would be done at about 101
    // and fail this.
    EXPECT_GE(r.contender_done_at, r.published_at + kCallbackTicks);
    // A contending publish reaches the subscriber only after the first
    // publish has returned, in the contender's thread.
    if (r.deliveries.size() > 1) {
      EXPECT_EQ(r.deliveries[1].thread, r.contender);
      // The publish row needs this check of its own. Its contender also sits through the 10-tick
      // callback, so even without the lock it would end near tick 111 and pass the check above;
      // its delivery, however, would be stamped about 101 instead of 110 or later.
      EXPECT_GE(r.deliveries[1].tick, r.published_at + kCallbackTicks);
    }
  }
}

TEST_F(RecordPubSubTest, SubscribeUnsubscribeCyclesGiveTheHeapBack) {
  size_t before = 0, after = 0;
  run_in_thread("Main", [&] {
    // Both readings are taken inside the same thread, so what the thread itself occupies does not
    // enter the difference.
    before = memmgr_get_free_heap();
    for (int cycle = 0; cycle < 3; ++cycle) {
      OmekPubSub* hub = omek_pubsub_alloc();
      OmekPubSubSubscription* subs[4];
      for (auto& s : subs) s = omek_pubsub_subscribe(hub, remember, (void*)"x");
      omek_pubsub_publish(hub, nullptr);
      // Goes from the oldest handle to the newest, so each search runs to the tail of the list
      // before it finds its entry.
      for (auto& s : subs) omek_pubsub_unsubscribe(hub, s);
      omek_pubsub_free(hub);
    }
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(after, before);
}

// --- fatal checks ----------------------------------------------------------

namespace {
// Globals, because the misusing callbacks and the interrupt handler capture nothing and have no
// other way to reach the hub.
OmekPubSub* misused_hub;
OmekPubSubSubscription* misused_sub;

// A hub with one subscription whose callback does `inside`, then a publish.
void publish_into(OmekPubSubCallback inside) {
  // Nothing is released here: the callback's misuse is expected to end the process during the
  // publish. Both globals are set before that, as the callback reads them.
  misused_hub = omek_pubsub_alloc();
  misused_sub = omek_pubsub_subscribe(misused_hub, inside, nullptr);
  omek_pubsub_publish(misused_hub, nullptr);
}
}  // namespace

TEST_F(RecordPubSubTest, MisuseIsFatalAtOnce) {
  // In this style the child process runs the test binary afresh up to the death statement, rather
  // than carrying on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* label;
    void (*misuse)();
    // A regular expression matched against the child's error output. The bracketed prefix tells a
    // failure in the Main thread from one in an interrupt.
    const char* report;
  };
  const Row rows[] = {
      {"subscribing from a callback of the same hub",
       [] { publish_into([](const void*, void*) { omek_pubsub_subscribe(misused_hub, remember, (void*)"x"); }); },
       "\\[Main\\] omek_check failed"},
      {"unsubscribing itself from its callback",
       [] { publish_into([](const void*, void*) { omek_pubsub_unsubscribe(misused_hub, misused_sub); }); },
       "\\[Main\\] omek_check failed"},
      {"publishing from a callback of the same hub",
       [] { publish_into([](const void*, void*) { omek_pubsub_publish(misused_hub, nullptr); }); },
       "\\[Main\\] omek_check failed"},
      {"freeing the hub from its callback",
       [] { publish_into([](const void*, void*) { omek_pubsub_free(misused_hub); }); },
       "\\[Main\\] omek_check failed"},
      {"unsubscribing twice", [] {
         OmekPubSub* hub = omek_pubsub_alloc();
         OmekPubSubSubscription* sub = omek_pubsub_subscribe(hub, remember, (void*)"x");
         omek_pubsub_unsubscribe(hub, sub);
         // The list is empty by now, so the search ends at null and the check stops the call
         // before the freed handle is used or freed again.
         omek_pubsub_unsubscribe(hub, sub);
       }, "\\[Main\\] omek_check failed"},
      {"unsubscribing from another hub", [] {
         OmekPubSub* one = omek_pubsub_alloc();
         OmekPubSub* two = omek_pubsub_alloc();
         omek_pubsub_subscribe(two, remember, (void*)"x");
         // The handle is live but linked in the other hub; the search through the empty list of
         // the first one cannot find it.
         omek_pubsub_unsubscribe(one, omek_pubsub_subscribe(two, remember, (void*)"x"));
       }, "\\[Main\\] omek_check failed"},
      {"freeing a hub with a subscriber", [] {
         OmekPubSub* hub = omek_pubsub_alloc();
         omek_pubsub_subscribe(hub, remember, (void*)"x");
         omek_pubsub_free(hub);
       }, "\\[Main\\] omek_check failed"},
      {"subscribing to a null hub", [] { omek_pubsub_subscribe(nullptr, remember, (void*)"x"); },
       "\\[Main\\] omek_check failed"},
      {"subscribing a null callback", [] { omek_pubsub_subscribe(omek_pubsub_alloc(), nullptr, nullptr); },
       "\\[Main\\] omek_check failed"},
      {"unsubscribing from a null hub", [] {
         OmekPubSub* hub = omek_pubsub_alloc();
         // The handle is valid, so only the null hub can be at fault. This function tests its
         // arguments with omek_assert, hence the different report here and in the next row.
         omek_pubsub_unsubscribe(nullptr, omek_pubsub_subscribe(hub, remember, (void*)"x"));
       }, "\\[Main\\] omek_assert failed"},
      {"unsubscribing a null handle", [] { omek_pubsub_unsubscribe(omek_pubsub_alloc(), nullptr); },
       "\\[Main\\] omek_assert failed"},
      {"publishing on a null hub", [] { omek_pubsub_publish(nullptr, nullptr); }, "\\[Main\\] omek_check failed"},
      {"freeing a null hub", [] { omek_pubsub_free(nullptr); }, "\\[Main\\] omek_check failed"},
      {"publishing from an interrupt", [] {
         misused_hub = omek_pubsub_alloc();
         // The handler is installed before the interrupt is enabled and pended, so it is in place
         // when the interrupt is taken.
         NVIC_SetVector(11, [] { omek_pubsub_publish(misused_hub, nullptr); });
         NVIC_EnableIRQ(11);
         NVIC_SetPendingIRQ(11);
         omek_delay_tick(1);
       }, "\\[CRASH\\]\\[ISR [^]]*\\] omek_check failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A re-entered hub would otherwise hang: the process would end quietly
    // with status 0, or at the deadline with its own status.
    EXPECT_EXIT(run_in_thread("Main", [&] {
      // Set up before the misuse, because a call that hung would never return to set a deadline.
      record_test::exit_after(100);
      row.misuse();
    }), ::testing::ExitedWithCode(1), row.report);
  }
}
