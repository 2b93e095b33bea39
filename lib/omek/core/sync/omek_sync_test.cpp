// Tests of the synchronisation objects and of the event-loop link, on the
// simulated kernel in virtual time. Each test runs its scenario in tasks of
// the kernel fixture; interrupt paths run in a real handler raised with
// NVIC_SetPendingIRQ from a task. Event-loop notifications are observed by
// filling an object's link with two dummy subscriptions and recording the
// calls of omek_event_loop_item_notify, which the event loop will provide.
// Fatal checks are death tests: the fatal stop below prints its message and
// exits with status 3.

#include "omek_sync.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cpu.h"
#include "kernel_fixture.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop_link.h"
#include "omek_kernel.h"
#include "rtos.h"
#include "rtos_sim.h"

// ===========================================================================
// TEST DOUBLES:
//   - __omek_crash_implementation: prints the message and exits with 3, so
//     fatal checks are seen without the full crash report;
//   - omek_event_loop_item_notify: records which subscription each
//     operation woke, in place of the event loop's own.

void __omek_crash_implementation(const char* message) {
  // The three known messages are compared as pointers, not by content, and replaced by readable
  // text before dprintf formats them. Any other message is printed as it stands. The death tests
  // match on exactly these texts, so a change here has to be made in the three patterns further
  // down too.
  const char* text = message;
  if (message == OMEK_CRASH_MESSAGE_FATAL_ERROR) text = "Fatal Error";
  if (message == OMEK_CRASH_MESSAGE_ASSERT) text = "omek_assert failed";
  if (message == OMEK_CRASH_MESSAGE_CHECK) text = "omek_check failed";
  dprintf(2, "%s\n", text);
  // Ends the process at once, without exit handlers or static destructors, so the status the death
  // tests see is 3. It also must not return: get_level in the semaphore and stream buffer code has
  // no return statement after its fatal stop.
  _exit(3);
}

namespace {

// One recorded call. The item pointer serves only as an identity to compare with the two dummies;
// nothing in these tests reads through it.
struct Notification {
  OmekEventLoopItem* item;
  bool masked;  // interrupts masked (or in a handler) during the call
};
// Appended only by the context holding the simulated CPU.
std::vector<Notification> notifications;

}  // namespace

void omek_event_loop_item_notify(OmekEventLoopItem* item) {
  // The mask state has to be sampled here, during the call. Once the operation has returned to its
  // caller the critical section is over, and a check made there would see interrupts enabled
  // again.
  notifications.push_back({item, omek_kernel_is_irq_or_masked()});
}

// END OF TEST DOUBLES
// ===========================================================================

namespace {

using sim::rtos::testing::KernelTest;

// Two dummy subscriptions; the link only passes them on.
char in_tag, out_tag;
// The addresses of two separate chars give two distinct non-null pointers without needing a real
// OmekEventLoopItem.
OmekEventLoopItem* const kItemIn = reinterpret_cast<OmekEventLoopItem*>(&in_tag);
OmekEventLoopItem* const kItemOut = reinterpret_cast<OmekEventLoopItem*>(&out_tag);

// The notifications since the last call, as "In Out ...", and forgets them.
std::string take_notes() {
  std::string out;
  // A send followed by a read, with both directions subscribed, comes out as "In Out". A pointer
  // that is neither dummy becomes "?", so a wrong item fails the comparison instead of being
  // skipped.
  for (const Notification& n : notifications) {
    if (!out.empty()) out += " ";
    out += n.item == kItemIn ? "In" : n.item == kItemOut ? "Out" : "?";
  }
  // Clearing makes the next check cover just what happened after this one. Several tests call
  // take_notes and drop the result for this effect alone, to discard the events of their set-up.
  notifications.clear();
  return out;
}

// The link sits right after the RTOS control block in every object.
template <typename ControlBlock>
OmekEventLoopLink* link_after(void* object) {
  // The object structs are private to their own source files, so the link is found by arithmetic:
  // the object's address plus the size of its control block. The static asserts beside the mutex,
  // semaphore and stream buffer structs hold the same offset.
  return reinterpret_cast<OmekEventLoopLink*>(static_cast<uint8_t*>(object) + sizeof(ControlBlock));
}
// The overloads pick the control block type from the object type, so a test can write link_of(x)
// for each of the five. Mutex and semaphore share StaticSemaphore_t.
OmekEventLoopLink* link_of(OmekMutex* m) { return link_after<StaticSemaphore_t>(m); }
OmekEventLoopLink* link_of(OmekSemaphore* s) { return link_after<StaticSemaphore_t>(s); }
OmekEventLoopLink* link_of(OmekEventFlag* f) { return link_after<StaticEventGroup_t>(f); }
OmekEventLoopLink* link_of(OmekMessageQueue* q) { return link_after<StaticQueue_t>(q); }
OmekEventLoopLink* link_of(OmekStreamBuffer* b) { return link_after<StaticStreamBuffer_t>(b); }

// Writes the link directly, with no event loop involved. An object filled this way has to go
// through unsubscribe_both before it is freed, since the free functions stop fatally while either
// pointer is set.
void subscribe_both(OmekEventLoopLink* link) {
  link->item_in = kItemIn;
  link->item_out = kItemOut;
}
void unsubscribe_both(OmekEventLoopLink* link) { *link = OmekEventLoopLink{nullptr, nullptr}; }

// Interrupt line used to run code in handler mode; maskable by the kernel's
// critical sections like every peripheral that calls the RTOS.
constexpr IRQn_Type kIrq = 12;
constexpr uint32_t kIrqPriority = 0x20;
// The vector takes a plain function without arguments, so the body to run and the result flag are
// passed through these two globals. One body can be pending at a time.
std::function<void()> isr_body;
bool isr_ran;

void isr_entry() {
  // IPSR holds the number of the active exception, and external lines are counted from
  // CPU_EXCEPTION_IRQ0, so equality shows that the code runs in the handler of line kIrq. It is
  // the same register sync_in_exception tests for non-zero. The flag is set before the body, so
  // the body cannot influence it.
  isr_ran = __get_IPSR() == CPU_EXCEPTION_IRQ0 + kIrq;
  isr_body();
}

// From a task: runs `body` in the interrupt handler before returning.
void run_in_interrupt(std::function<void()> body) {
  isr_body = std::move(body);
  // Reset on each call, so a handler that ran for an earlier body cannot satisfy the expectation
  // at the end.
  isr_ran = false;
  NVIC_SetVector(kIrq, isr_entry);
  NVIC_SetPriority(kIrq, kIrqPriority);
  NVIC_EnableIRQ(kIrq);
  // Vector, priority and enable are all in place before this, because the request is taken as soon
  // as it is pending. The callers rely on the handler having finished by the next line: they pass
  // lambdas that capture their own locals by reference and read the results straight afterwards.
  NVIC_SetPendingIRQ(kIrq);
  EXPECT_TRUE(isr_ran) << "the handler did not run in handler mode";
}

// Heap bytes one omek_malloc(size) takes, measured on the allocator itself.
size_t heap_cost_of_block(size_t size) {
  // Measuring a real block of the same size takes the allocator's header and rounding into
  // account, so a test can compare heap differences exactly without knowing either. The block is
  // freed before returning, which leaves the free heap as it was found.
  size_t before = memmgr_get_free_heap();
  void* p = omek_malloc(size);
  size_t cost = before - memmgr_get_free_heap();
  omek_free(p);
  return cost;
}

// Time is virtual, so tests compare tick differences for equality instead of allowing a tolerance.
uint32_t now() { return xTaskGetTickCount(); }

// Marks the place a death test has reached, so a death before it (in the
// set-up) does not pass for the expected one.
void reached() { dprintf(2, "misuse follows\n"); }
// The patterns also tell the kinds of stop apart. A null semaphore passed to get_space must end in
// omek_assert while the other null semaphore calls end in omek_check, and a row with the wrong
// pattern fails even though the process did stop.
const char* const kCheckAfterMisuse = "misuse follows.*omek_check failed";
const char* const kAssertAfterMisuse = "misuse follows.*omek_assert failed";
const char* const kFatalAfterMisuse = "misuse follows.*Fatal Error";

class SyncTest : public KernelTest {
 protected:
  // The notifications vector is a global and outlives a single test, so records left by an earlier
  // test in the same process are dropped before the new one begins.
  void SetUp() override {
    KernelTest::SetUp();
    notifications.clear();
  }

  // Runs `body` in a task at the services' priority until all is quiet.
  void run_task(std::function<void()> body, uint64_t limit = 1000) {
    // The task is created first and the scheduler started after it. The body therefore runs inside
    // the simulated kernel, while the caller regains control once nothing is left to do, and can
    // then check the log and its captured variables.
    spawn("main", 16, std::move(body));
    sim::rtos::start();
    sim::rtos::run_until_quiet(limit);
  }
};

using SyncDeathTest = SyncTest;

// One row of a death test. The body is called in a child process that is expected to end inside
// it, so it may leave objects allocated or interrupts masked without cleaning up.
struct Misuse {
  const char* label;
  std::function<void()> body;  // runs in a task; calls reached() just before the misuse
  const char* expected;
};

// Each row in its own child process, with a fresh kernel.
void expect_each_misuse_is_fatal(const std::vector<Misuse>& rows,
                                 const std::function<void(std::function<void()>)>& run) {
  // In this style the child starts the test program anew and runs the one test up to the statement
  // under test, instead of continuing from a fork of a process that may have kernel threads. The
  // set-up of the test, including the building of its rows, is therefore repeated in each child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Misuse& row : rows) {
    SCOPED_TRACE(row.label);
    // Three things have to hold: the body does not return, the exit status is the 3 of the stub
    // above, and the printed text matches the row's pattern. A body that runs to its end without a
    // fatal stop fails the row.
    EXPECT_EXIT(run(row.body), ::testing::ExitedWithCode(3), row.expected);
  }
}

// The function above is not a member and cannot reach the protected run_task. The macro places a
// lambda inside the test body, where this is available and access is allowed, and hands it over as
// the way to run a row.
#define EXPECT_EACH_MISUSE_IS_FATAL(rows) \
  expect_each_misuse_is_fatal(rows, [this](std::function<void()> body) { run_task(std::move(body)); })

// ===========================================================================
// Layout: one zero-filled block, control block first, then the link, then
// the storage; the RTOS handle is the object's address.

TEST_F(SyncTest, EachObjectIsOneBlockWithItsControlBlockFirstAndItsLinkRightAfter) {
  // A row describes one kind of object by functions on void*, so that a single loop can check
  // kinds with unrelated types. The handle function passes the object's own address to an RTOS
  // query and compares the answer with what alloc was asked for.
  struct Row {
    const char* label;
    std::function<void*()> alloc;
    size_t expected_bytes;               // the one allocation the object needs
    std::function<bool(void*)> handle;   // the RTOS accepts the address as its handle
    size_t link_offset;                  // 0: no link (timer)
    std::function<void(void*)> free;
  };
  const size_t link = sizeof(OmekEventLoopLink);
  // The expected sizes are sums of the parts: the queue of 3 messages of 12 bytes adds 36 bytes
  // behind its link, and the stream buffer of 20 adds one size_t and 21 bytes of storage. A new
  // field in one of the objects has to be added to its row here.
  const Row rows[] = {
      {"normal mutex", [] { return (void*)omek_mutex_alloc(OmekMutexTypeNormal); },
       sizeof(StaticSemaphore_t) + link,
       [](void* o) { return ucQueueGetQueueType((QueueHandle_t)o) == queueQUEUE_TYPE_MUTEX; },
       sizeof(StaticSemaphore_t), [](void* o) { omek_mutex_free((OmekMutex*)o); }},
      {"recursive mutex", [] { return (void*)omek_mutex_alloc(OmekMutexTypeRecursive); },
       sizeof(StaticSemaphore_t) + link,
       [](void* o) { return ucQueueGetQueueType((QueueHandle_t)o) == queueQUEUE_TYPE_RECURSIVE_MUTEX; },
       sizeof(StaticSemaphore_t), [](void* o) { omek_mutex_free((OmekMutex*)o); }},
      {"binary semaphore", [] { return (void*)omek_semaphore_alloc(1, 1); }, sizeof(StaticSemaphore_t) + link,
       [](void* o) {
         // alloc(1, 1) takes the binary path, where the semaphore is created empty and then given
         // once. The type shows which path was taken and the count of 1 shows that the extra give
         // took place.
         return ucQueueGetQueueType((QueueHandle_t)o) == queueQUEUE_TYPE_BINARY_SEMAPHORE &&
                uxSemaphoreGetCount((SemaphoreHandle_t)o) == 1;
       },
       sizeof(StaticSemaphore_t), [](void* o) { omek_semaphore_free((OmekSemaphore*)o); }},
      {"counting semaphore", [] { return (void*)omek_semaphore_alloc(4, 2); }, sizeof(StaticSemaphore_t) + link,
       [](void* o) {
         // With a maximum of 4 the counting path is taken, and the initial count of 2 is handed to
         // the RTOS at creation.
         return ucQueueGetQueueType((QueueHandle_t)o) == queueQUEUE_TYPE_COUNTING_SEMAPHORE &&
                uxSemaphoreGetCount((SemaphoreHandle_t)o) == 2;
       },
       sizeof(StaticSemaphore_t), [](void* o) { omek_semaphore_free((OmekSemaphore*)o); }},
      {"event flag", [] { return (void*)omek_event_flag_alloc(); }, sizeof(StaticEventGroup_t) + link,
       [](void* o) {
         // Bits 0 and 2 are set through the object's own function and read back through the RTOS
         // with the plain address, so both must mean the same event group.
         omek_event_flag_set((OmekEventFlag*)o, 0x5);
         return xEventGroupGetBits((EventGroupHandle_t)o) == 0x5;
       },
       sizeof(StaticEventGroup_t), [](void* o) { omek_event_flag_free((OmekEventFlag*)o); }},
      {"message queue 3 x 12", [] { return (void*)omek_message_queue_alloc(3, 12); },
       sizeof(StaticQueue_t) + link + 3 * 12,
       [](void* o) { return uxQueueSpacesAvailable((QueueHandle_t)o) == 3; }, sizeof(StaticQueue_t),
       [](void* o) { omek_message_queue_free((OmekMessageQueue*)o); }},
      // The trigger level is kept between the link and the storage.
      {"stream buffer of 20", [] { return (void*)omek_stream_buffer_alloc(20, 1); },
       sizeof(StaticStreamBuffer_t) + link + sizeof(size_t) + 21,
       [](void* o) { return xStreamBufferSpacesAvailable((StreamBufferHandle_t)o) == 20; },
       sizeof(StaticStreamBuffer_t), [](void* o) { omek_stream_buffer_free((OmekStreamBuffer*)o); }},
      {"timer", [] { return (void*)omek_timer_alloc([](void*) {}, OmekTimerTypeOnce, nullptr); },
       sizeof(StaticTimer_t) + sizeof(OmekTimerCallback) + sizeof(void*),
       [](void* o) { return pvTimerGetTimerID((TimerHandle_t)o) == o; }, 0,
       [](void* o) { omek_timer_free((OmekTimer*)o); }},
  };
  run_task([&] {
    omek_free(omek_malloc(8));  // the heap sets itself up on first use
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // Measured before the starting level is read, so the trial block does not enter the
      // difference below.
      size_t expected_cost = heap_cost_of_block(row.expected_bytes);
      size_t before = memmgr_get_free_heap();
      void* object = row.alloc();
      // Exact equality also rules out a second allocation, for example a separately allocated
      // storage area, which would take more from the heap than the single trial block did.
      EXPECT_EQ(before - memmgr_get_free_heap(), expected_cost);
      EXPECT_TRUE(row.handle(object));
      if (row.link_offset != 0) {
        auto* l = reinterpret_cast<OmekEventLoopLink*>(static_cast<uint8_t*>(object) + row.link_offset);
        // Neither the mutex nor the semaphore code writes its link when allocating, so they depend
        // on omek_malloc returning zeroed memory. A link that began with leftover bytes would look
        // subscribed and could not be freed.
        EXPECT_EQ(l->item_in, nullptr);
        EXPECT_EQ(l->item_out, nullptr);
      }
      row.free(object);
      // The free heap has to return to the level read before this row's alloc, so a leak is
      // reported under the label of the object that caused it.
      EXPECT_EQ(memmgr_get_free_heap(), before);
    }
  });
}

TEST_F(SyncTest, QueueAndStreamBufferStorageLiesInsideTheObject) {
  run_task([] {
    // Eight different byte values, so a copy that is shifted or reordered does not compare equal.
    const uint8_t message[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    OmekMessageQueue* q = omek_message_queue_alloc(2, sizeof message);
    ASSERT_EQ(omek_message_queue_put(q, message, 0), OmekStatusOk);
    // The first message of a new queue goes into slot 0, which lies behind the control block and
    // the link. Finding its bytes at that address shows that the RTOS uses the memory inside the
    // object.
    const uint8_t* storage = reinterpret_cast<uint8_t*>(q) + sizeof(StaticQueue_t) + sizeof(OmekEventLoopLink);
    EXPECT_EQ(memcmp(storage, message, sizeof message), 0);
    omek_message_queue_free(q);

    OmekStreamBuffer* b = omek_stream_buffer_alloc(6, 1);
    ASSERT_EQ(omek_stream_buffer_send(b, "stream", 6, 0), 6u);
    // The stream buffer has one more field than the queue in front of its storage, the trigger
    // level, hence the additional sizeof(size_t). The text fills the 6-byte buffer completely,
    // without its terminator.
    const uint8_t* bytes = reinterpret_cast<uint8_t*>(b) + sizeof(StaticStreamBuffer_t) + sizeof(OmekEventLoopLink) +
                           sizeof(size_t);
    EXPECT_EQ(memcmp(bytes, "stream", 6), 0);
    omek_stream_buffer_free(b);
  });
}

TEST_F(SyncTest, ContractsFindTheLinkRightAfterTheControlBlock) {
  run_task([] {
    OmekMessageQueue* q = omek_message_queue_alloc(1, 4);
    OmekSemaphore* s = omek_semaphore_alloc(2, 0);
    OmekStreamBuffer* b = omek_stream_buffer_alloc(8, 1);
    // The contract's function receives a void* and casts it to its own object type. Comparing it
    // with link_after shows that the event loop and these tests work on the same link, so
    // subscriptions written by subscribe_both are the ones the objects notify.
    EXPECT_EQ(omek_message_queue_event_loop_contract.get_link(q), link_after<StaticQueue_t>(q));
    EXPECT_EQ(omek_semaphore_event_loop_contract.get_link(s), link_after<StaticSemaphore_t>(s));
    EXPECT_EQ(omek_stream_buffer_event_loop_contract.get_link(b), link_after<StaticStreamBuffer_t>(b));
    omek_message_queue_free(q);
    omek_semaphore_free(s);
    omek_stream_buffer_free(b);
  });
}

// ===========================================================================
// The link

TEST_F(SyncTest, LinkNotifiesOnlyTheSubscriptionOfTheEventsDirection) {
  // A row gives the two link pointers, the event raised and the expected record. In the last four
  // rows the pointer for the event's own direction is null, and the expected record is empty: the
  // other direction must not be called in its place.
  struct Row {
    const char* label;
    OmekEventLoopItem* in;
    OmekEventLoopItem* out;
    OmekEventLoopEvent event;
    const char* expected;
  };
  const Row rows[] = {
      {"In with both directions subscribed", kItemIn, kItemOut, OmekEventLoopEventIn, "In"},
      {"Out with both directions subscribed", kItemIn, kItemOut, OmekEventLoopEventOut, "Out"},
      {"In with only Out subscribed", nullptr, kItemOut, OmekEventLoopEventIn, ""},
      {"Out with only In subscribed", kItemIn, nullptr, OmekEventLoopEventOut, ""},
      {"In with nothing subscribed", nullptr, nullptr, OmekEventLoopEventIn, ""},
      {"Out with nothing subscribed", nullptr, nullptr, OmekEventLoopEventOut, ""},
  };
  run_task([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // A link on the stack is enough here, because the notify function is given the link alone
      // and no object around it.
      OmekEventLoopLink link = {row.in, row.out};
      omek_event_loop_link_notify(&link, row.event);
      EXPECT_EQ(take_notes(), row.expected);
    }
  });
}

TEST_F(SyncTest, NotificationsHappenInsideACriticalSection) {
  // Thread-side operations run unmasked; each notification must still find
  // interrupts masked, so it is one step with the operation for an
  // interrupt or a subscriber.
  run_task([] {
    // Establishes the starting state. If the task were already masked, the flags recorded below
    // would be true whatever the operations did.
    EXPECT_FALSE(omek_kernel_is_irq_or_masked());
    OmekMessageQueue* q = omek_message_queue_alloc(2, 4);
    OmekStreamBuffer* b = omek_stream_buffer_alloc(4, 1);
    OmekEventFlag* f = omek_event_flag_alloc();
    subscribe_both(link_of(q));
    subscribe_both(link_of(b));
    subscribe_both(link_of(f));
    uint32_t v = 1;
    uint8_t byte = 0;
    omek_message_queue_put(q, &v, 0);
    omek_message_queue_get(q, &v, 0);
    omek_stream_buffer_send(b, "x", 1, 0);
    omek_stream_buffer_receive(b, &byte, 1, 0);
    omek_event_flag_set(f, 1);
    omek_event_flag_clear(f, 1);
    // Six operations, one In and one Out for each of the three objects. The count is asserted
    // first, because a loop over an empty vector would succeed without having checked anything.
    ASSERT_EQ(notifications.size(), 6u);
    for (const Notification& n : notifications) EXPECT_TRUE(n.masked);
    notifications.clear();
    unsubscribe_both(link_of(q));
    unsubscribe_both(link_of(b));
    unsubscribe_both(link_of(f));
    omek_message_queue_free(q);
    omek_stream_buffer_free(b);
    omek_event_flag_free(f);
  });
}

TEST_F(SyncDeathTest, LinkRejectsANullLinkAndEveryValueThatIsNotOneDirection) {
  // Static, so that the captureless lambdas of the rows can refer to it; it is filled in a
  // separate statement to have both directions subscribed whenever the test runs.
  static OmekEventLoopLink link;
  link = {kItemIn, kItemOut};
  std::vector<Misuse> rows = {
      {"null link", [] { reached(); omek_event_loop_link_notify(nullptr, OmekEventLoopEventIn); }, kAssertAfterMisuse},
      {"no direction", [] { reached(); omek_event_loop_link_notify(&link, (OmekEventLoopEvent)0); }, kFatalAfterMisuse},
      {"both directions", [] { reached(); omek_event_loop_link_notify(&link, OmekEventLoopEventMask); },
       kFatalAfterMisuse},
      {"In with the edge flag",
       [] {
         // The value contains the In bit but is not equal to In. It has to be rejected as a whole
         // instead of being treated as In with the flag ignored.
         reached();
         omek_event_loop_link_notify(&link, (OmekEventLoopEvent)(OmekEventLoopEventIn | OmekEventLoopEventFlagEdge));
       },
       kFatalAfterMisuse},
      {"reserved", [] { reached(); omek_event_loop_link_notify(&link, OmekEventLoopEventReserved); },
       kFatalAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Level tests of the three contracts

TEST_F(SyncTest, LevelTestsFollowCountAndSpaceNotTheTriggerLevel) {
  // in and out are the expected answers of the two level tests for the state that make produces.
  // An object that is partly filled is ready in both directions, so both can be true at once.
  struct Row {
    const char* label;
    const OmekEventLoopContract* contract;
    std::function<void*()> make;  // an object in the row's state
    bool in;
    bool out;
  };
  // make returns a bare void*, which no longer tells how to free it. Each helper therefore stores
  // a matching free call here. The vector is static so that the captureless helpers can reach it,
  // and is emptied first because a static keeps its content between runs.
  static std::vector<std::function<void()>> cleanup;
  cleanup.clear();
  // Puts the wanted number of 4-byte messages into a queue with 2 slots, so 0, 1 and 2 give an
  // empty, a half-filled and a full queue.
  auto queue_with = [](uint32_t messages) {
    OmekMessageQueue* q = omek_message_queue_alloc(2, 4);
    for (uint32_t i = 0; i < messages; ++i) omek_message_queue_put(q, &i, 0);
    cleanup.push_back([q] { omek_message_queue_free(q); });
    return (void*)q;
  };
  auto semaphore_with = [](uint32_t count) {
    OmekSemaphore* s = omek_semaphore_alloc(2, count);
    cleanup.push_back([s] { omek_semaphore_free(s); });
    return (void*)s;
  };
  auto buffer_with = [](size_t bytes) {
    // The trigger level equals the size, so a single byte is below the level at which a send would
    // notify. The level test must still report In for it, which is the difference this test is
    // about.
    OmekStreamBuffer* b = omek_stream_buffer_alloc(4, 4);
    omek_stream_buffer_send(b, "abcd", bytes, 0);
    cleanup.push_back([b] { omek_stream_buffer_free(b); });
    return (void*)b;
  };
  const Row rows[] = {
      {"empty queue", &omek_message_queue_event_loop_contract, [&] { return queue_with(0); }, false, true},
      {"queue with one of two", &omek_message_queue_event_loop_contract, [&] { return queue_with(1); }, true, true},
      {"full queue", &omek_message_queue_event_loop_contract, [&] { return queue_with(2); }, true, false},
      {"semaphore at 0 of 2", &omek_semaphore_event_loop_contract, [&] { return semaphore_with(0); }, false, true},
      {"semaphore at 1 of 2", &omek_semaphore_event_loop_contract, [&] { return semaphore_with(1); }, true, true},
      {"semaphore at 2 of 2", &omek_semaphore_event_loop_contract, [&] { return semaphore_with(2); }, true, false},
      {"empty stream buffer", &omek_stream_buffer_event_loop_contract, [&] { return buffer_with(0); }, false, true},
      {"one byte, below trigger level 4", &omek_stream_buffer_event_loop_contract, [&] { return buffer_with(1); },
       true, true},
      {"full stream buffer", &omek_stream_buffer_event_loop_contract, [&] { return buffer_with(4); }, true, false},
  };
  run_task([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      void* object = row.make();
      EXPECT_EQ(row.contract->get_level(object, OmekEventLoopEventIn), row.in);
      EXPECT_EQ(row.contract->get_level(object, OmekEventLoopEventOut), row.out);
    }
    // Run inside the same task that made the objects, after the checks, because freeing belongs to
    // a task while the kernel is running and the objects had to stay valid until then.
    for (auto& c : cleanup) c();
  });
}

TEST_F(SyncDeathTest, LevelTestOfAnythingButOneDirectionIsAFatalStop) {
  // One row per contract, each with a different unacceptable value: both directions, one direction
  // with an additional flag, and none.
  std::vector<Misuse> rows = {
      {"queue, both directions",
       [] {
         OmekMessageQueue* q = omek_message_queue_alloc(1, 4);
         reached();
         omek_message_queue_event_loop_contract.get_level(q, OmekEventLoopEventMask);
       },
       kFatalAfterMisuse},
      {"semaphore, In with the edge flag",
       [] {
         // The count is 1, so a plain In would be answered with true. The stop must therefore come
         // from the value passed and not from the state of the semaphore.
         OmekSemaphore* s = omek_semaphore_alloc(1, 1);
         reached();
         omek_semaphore_event_loop_contract.get_level(
             s, (OmekEventLoopEvent)(OmekEventLoopEventIn | OmekEventLoopEventFlagEdge));
       },
       kFatalAfterMisuse},
      {"stream buffer, no direction",
       [] {
         OmekStreamBuffer* b = omek_stream_buffer_alloc(4, 1);
         reached();
         omek_stream_buffer_event_loop_contract.get_level(b, (OmekEventLoopEvent)0);
       },
       kFatalAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Mutex

TEST_F(SyncTest, NormalMutexBelongsToItsHolderUntilReleased) {
  OmekMutex* m = nullptr;
  // The lambda captures this variable by reference. It is assigned from spawn's result before the
  // scheduler starts, so the task finds its own handle in it when it compares the owner.
  TaskHandle_t holder = nullptr;
  holder = spawn("holder", 16, [&] {
    m = omek_mutex_alloc(OmekMutexTypeNormal);
    subscribe_both(link_of(m));
    EXPECT_EQ(omek_mutex_get_owner(m), nullptr);
    EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusOk);
    EXPECT_EQ(take_notes(), "Out");
    EXPECT_EQ(omek_mutex_get_owner(m), (OmekThreadId)holder);
    // Not recursive: the holder cannot take it a second time.
    EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusErrorResource);
    EXPECT_EQ(take_notes(), "");
    // Keeps the mutex held until tick 10 while the other task goes through its failing attempts at
    // ticks 1 to 6.
    vTaskDelay(10);
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    note_at("released");
  });
  spawn("other", 16, [&] {
    // Both tasks have priority 16. One tick of delay lets the holder create and take the mutex
    // before this task uses it.
    vTaskDelay(1);
    EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusErrorResource);
    EXPECT_EQ(omek_mutex_release(m), OmekStatusErrorResource);  // not the holder
    EXPECT_EQ(take_notes(), "");
    uint32_t start = now();
    // Begins at tick 1 and gives up at tick 6, well before the release at tick 10. Neither this
    // nor the two refused calls above may produce an event.
    EXPECT_EQ(omek_mutex_acquire(m, 5), OmekStatusErrorTimeout);
    EXPECT_EQ(now() - start, 5u);
    EXPECT_EQ(take_notes(), "");
    EXPECT_EQ(omek_mutex_acquire(m, OmekWaitForever), OmekStatusOk);
    note_at("acquired");
    // The In belongs to the holder's release at tick 10 and the Out to the acquire just completed
    // here. The holder did not read the records after its release, so both are still there.
    EXPECT_EQ(take_notes(), "In Out");
    EXPECT_EQ(omek_mutex_get_owner(m), (OmekThreadId)xTaskGetCurrentTaskHandle());
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    EXPECT_EQ(take_notes(), "In");
    EXPECT_EQ(omek_mutex_get_owner(m), nullptr);
    unsubscribe_both(link_of(m));
    omek_mutex_free(m);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // With equal priorities the release does not switch tasks at once, so the holder writes its
  // entry first and the waiter follows within the same tick.
  EXPECT_EQ(log(), "released@10 acquired@10");
}

TEST_F(SyncTest, RecursiveMutexIsReleasedOnlyAtItsLastLevel) {
  OmekMutex* m = nullptr;
  spawn("holder", 16, [&] {
    m = omek_mutex_alloc(OmekMutexTypeRecursive);
    subscribe_both(link_of(m));
    // Three takes by the same task all succeed without waiting, which a normal mutex would refuse
    // from the second on. Three releases are needed to undo them.
    for (int level = 0; level < 3; ++level) EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusOk);
    EXPECT_EQ(take_notes(), "Out Out Out");
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    // Each release tells the In subscriber, although the mutex is still held at one level and
    // another thread could not take it yet.
    EXPECT_EQ(take_notes(), "In In");
    vTaskDelay(5);  // still held at one level
    EXPECT_EQ(omek_mutex_get_owner(m), (OmekThreadId)xTaskGetCurrentTaskHandle());
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    // The waiter has been made ready but has the same priority and has not run yet, so for this
    // moment the mutex has no owner. The fourth release that follows is refused, as this task no
    // longer holds a level.
    EXPECT_EQ(omek_mutex_get_owner(m), nullptr);
    EXPECT_EQ(omek_mutex_release(m), OmekStatusErrorResource);
    EXPECT_EQ(take_notes(), "In");
    note_at("free");
  });
  spawn("other", 16, [&] {
    vTaskDelay(2);
    // Tick 2 lies after two of the three releases. The refusal shows that the mutex is still taken
    // with one level left; the wait on the next line then lasts until tick 5.
    EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusErrorResource);
    EXPECT_EQ(omek_mutex_acquire(m, OmekWaitForever), OmekStatusOk);
    note_at("got");
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    unsubscribe_both(link_of(m));
    omek_mutex_free(m);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(log(), "free@5 got@5");
}

TEST_F(SyncTest, MutexHolderInheritsThePriorityOfItsWaiter) {
  OmekMutex* m = nullptr;
  // Written inside the low task and checked after the run. Both start at 0, a value that neither
  // expectation accepts, so a task that did not get that far is noticed.
  UBaseType_t while_waited = 0, after = 0;
  spawn("low", 10, [&] {
    m = omek_mutex_alloc(OmekMutexTypeNormal);
    omek_mutex_acquire(m, OmekWaitForever);
    vTaskDelay(5);
    // By now, at tick 5, the high task has been waiting since tick 1. The low task reads its own
    // current priority, which has been raised from 10 to 20, and finds 10 again after the release.
    while_waited = uxTaskPriorityGet(nullptr);
    omek_mutex_release(m);
    after = uxTaskPriorityGet(nullptr);
    note("low-released");
  });
  spawn("high", 20, [&] {
    vTaskDelay(1);
    EXPECT_EQ(omek_mutex_acquire(m, OmekWaitForever), OmekStatusOk);
    note("high-got");
    omek_mutex_release(m);
    omek_mutex_free(m);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(while_waited, 20u);
  EXPECT_EQ(after, 10u);
  // The release drops the low task back to 10 and the waiter at 20 takes over immediately, so its
  // entry comes first even though the low task was the one running.
  EXPECT_EQ(log(), "high-got low-released");
}

TEST_F(SyncTest, MutexRefusesInterruptsButTellsThemItsOwner) {
  run_task([] {
    OmekMutex* m = omek_mutex_alloc(OmekMutexTypeRecursive);
    subscribe_both(link_of(m));
    // The interrupted task holds the mutex. A recursive take made in its name would succeed, so
    // the refusal inside the handler must come from the interrupt check alone.
    ASSERT_EQ(omek_mutex_acquire(m, 0), OmekStatusOk);
    take_notes();
    OmekThreadId self = (OmekThreadId)xTaskGetCurrentTaskHandle();
    run_in_interrupt([&] {
      EXPECT_EQ(omek_mutex_acquire(m, 0), OmekStatusErrorISR);
      EXPECT_EQ(omek_mutex_acquire(m, 10), OmekStatusErrorISR);
      EXPECT_EQ(omek_mutex_release(m), OmekStatusErrorISR);
      EXPECT_EQ(omek_mutex_get_owner(m), self);
    });
    EXPECT_EQ(take_notes(), "");
    EXPECT_EQ(omek_mutex_get_owner(m), self);
    // A single release is enough to leave the mutex without an owner, which shows that the refused
    // calls in the handler neither added nor removed a level.
    EXPECT_EQ(omek_mutex_release(m), OmekStatusOk);
    EXPECT_EQ(omek_mutex_get_owner(m), nullptr);
    unsubscribe_both(link_of(m));
    omek_mutex_free(m);
  });
}

TEST_F(SyncDeathTest, MutexMisuseIsFatal) {
  std::vector<Misuse> rows = {
      {"unknown type", [] { reached(); omek_mutex_alloc((OmekMutexType)2); }, kFatalAfterMisuse},
      {"alloc in an interrupt",
       [] { run_in_interrupt([] { reached(); omek_mutex_alloc(OmekMutexTypeNormal); }); }, kCheckAfterMisuse},
      {"free in an interrupt",
       [] {
         // Static, so that the captureless lambda run in the handler can use it. The mutex is
         // created beforehand in the task, since alloc is itself forbidden in an interrupt and
         // would stop the row too early.
         static OmekMutex* m;
         m = omek_mutex_alloc(OmekMutexTypeNormal);
         run_in_interrupt([] { reached(); omek_mutex_free(m); });
       },
       kCheckAfterMisuse},
      {"free null", [] { reached(); omek_mutex_free(nullptr); }, kCheckAfterMisuse},
      {"acquire null", [] { reached(); omek_mutex_acquire(nullptr, 0); }, kCheckAfterMisuse},
      {"release null", [] { reached(); omek_mutex_release(nullptr); }, kCheckAfterMisuse},
      {"owner of null", [] { reached(); omek_mutex_get_owner(nullptr); }, kCheckAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Semaphore

TEST_F(SyncTest, SemaphoreCountsBetweenZeroAndItsMaximum) {
  struct Row {
    uint32_t max;
    uint32_t initial;
  };
  // The first two rows take the binary path, the other three the counting path with an empty, a
  // partly filled and a full start. The same steps have to give the same results for both kinds.
  const Row rows[] = {{1, 0}, {1, 1}, {3, 0}, {3, 2}, {3, 3}};
  run_task([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE("max " + std::to_string(row.max) + " initial " + std::to_string(row.initial));
      OmekSemaphore* s = omek_semaphore_alloc(row.max, row.initial);
      subscribe_both(link_of(s));
      EXPECT_EQ(omek_semaphore_get_count(s), row.initial);
      EXPECT_EQ(omek_semaphore_get_space(s), row.max - row.initial);
      // Drains the initial count without waiting. For maximum 3 and initial 2 this means two
      // successful acquires, after which the next one is refused and the expected record is "Out
      // Out".
      for (uint32_t i = 0; i < row.initial; ++i) EXPECT_EQ(omek_semaphore_acquire(s, 0), OmekStatusOk);
      EXPECT_EQ(omek_semaphore_acquire(s, 0), OmekStatusErrorResource);
      EXPECT_EQ(omek_semaphore_get_count(s), 0u);
      std::string expected;
      for (uint32_t i = 0; i < row.initial; ++i) expected += i ? " Out" : "Out";
      EXPECT_EQ(take_notes(), expected);
      // Starts from the 0 reached above, so exactly max releases fit. For the row with maximum 3
      // that gives "In In In".
      for (uint32_t i = 0; i < row.max; ++i) EXPECT_EQ(omek_semaphore_release(s), OmekStatusOk);
      // At its maximum: refused, and nothing to tell a subscriber.
      EXPECT_EQ(omek_semaphore_release(s), OmekStatusErrorResource);
      EXPECT_EQ(omek_semaphore_get_count(s), row.max);
      EXPECT_EQ(omek_semaphore_get_space(s), 0u);
      expected.clear();
      for (uint32_t i = 0; i < row.max; ++i) expected += i ? " In" : "In";
      EXPECT_EQ(take_notes(), expected);
      unsubscribe_both(link_of(s));
      omek_semaphore_free(s);
    }
  });
}

TEST_F(SyncTest, SemaphoreAcquireWaitsForAReleaseOrTimesOut) {
  OmekSemaphore* s = nullptr;
  // The waiter outranks the releaser and therefore runs first, creating the semaphore before the
  // other task can touch it.
  spawn("waiter", 17, [&] {
    s = omek_semaphore_alloc(2, 0);
    uint32_t start = now();
    // Times out at tick 7, three ticks before the release. The second acquire then waits from tick
    // 7 to tick 10.
    EXPECT_EQ(omek_semaphore_acquire(s, 7), OmekStatusErrorTimeout);
    EXPECT_EQ(now() - start, 7u);
    EXPECT_EQ(omek_semaphore_acquire(s, OmekWaitForever), OmekStatusOk);
    note_at("acquired");
  });
  spawn("releaser", 16, [&] {
    vTaskDelay(10);
    note_at("release");
    EXPECT_EQ(omek_semaphore_release(s), OmekStatusOk);
    note_at("after");
    omek_semaphore_free(s);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // The release wakes the task with priority 17 on the spot, so "acquired" is written before the
  // call returns to the releaser and "after" can be written.
  EXPECT_EQ(log(), "release@10 acquired@10 after@10");
}

TEST_F(SyncTest, SemaphoreInAnInterruptNeverWaits) {
  run_task([] {
    OmekSemaphore* s = omek_semaphore_alloc(2, 1);
    subscribe_both(link_of(s));
    // The steps are not independent: they run in order on one semaphore that starts at 1 of 2, and
    // count_after and notes describe the state that the next step begins with.
    struct Step {
      const char* label;
      std::function<OmekStatus()> call;
      OmekStatus expected;
      uint32_t count_after;
      const char* notes;
    };
    // The count goes 1, 1, 0, 0, 1, 2, 2. The first two steps ask to wait although a count is
    // available, and must still be refused as a parameter error without taking it.
    const Step steps[] = {
        {"acquire with timeout 1", [s] { return omek_semaphore_acquire(s, 1); }, OmekStatusErrorParameter, 1, ""},
        {"acquire waiting for ever", [s] { return omek_semaphore_acquire(s, OmekWaitForever); },
         OmekStatusErrorParameter, 1, ""},
        {"acquire without waiting", [s] { return omek_semaphore_acquire(s, 0); }, OmekStatusOk, 0, "Out"},
        {"acquire when empty", [s] { return omek_semaphore_acquire(s, 0); }, OmekStatusErrorResource, 0, ""},
        {"release", [s] { return omek_semaphore_release(s); }, OmekStatusOk, 1, "In"},
        {"release to the maximum", [s] { return omek_semaphore_release(s); }, OmekStatusOk, 2, "In"},
        {"release at the maximum", [s] { return omek_semaphore_release(s); }, OmekStatusErrorResource, 2, ""},
    };
    run_in_interrupt([&] {
      for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        EXPECT_EQ(step.call(), step.expected);
        EXPECT_EQ(omek_semaphore_get_count(s), step.count_after);
        // Called with an exception active, so sync_queue_spaces takes its branch that reads under
        // the interrupt mask.
        EXPECT_EQ(omek_semaphore_get_space(s), 2 - step.count_after);
        EXPECT_EQ(take_notes(), step.notes);
      }
    });
    unsubscribe_both(link_of(s));
    omek_semaphore_free(s);
  });
}

TEST_F(SyncTest, SemaphoreReleasedInAnInterruptWakesItsWaiterWhenTheHandlerReturns) {
  // The handler's lambda captures just this, so the semaphore shared by the two tasks and the
  // handler is a static.
  static OmekSemaphore* s;
  spawn("waiter", 20, [&] {
    s = omek_semaphore_alloc(1, 0);
    EXPECT_EQ(omek_semaphore_acquire(s, OmekWaitForever), OmekStatusOk);
    note("waiter");
  });
  spawn("raiser", 10, [&] {
    vTaskDelay(1);
    run_in_interrupt([this] {
      EXPECT_EQ(omek_semaphore_release(s), OmekStatusOk);
      note("isr");
    });
    note("raiser");
    omek_semaphore_free(s);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // The release in the handler makes the waiter ready, but the switch has to wait until the
  // handler ends, so "isr" comes first. The waiter at 20 then runs before the raiser at 10 gets
  // back from run_in_interrupt.
  EXPECT_EQ(log(), "isr waiter raiser");
}

TEST_F(SyncTest, SemaphoreSpaceIsReadUnderTheMaskWhenInterruptsAreMasked) {
  run_task([] {
    OmekSemaphore* s = omek_semaphore_alloc(5, 2);
    // Interrupts are masked in two ways, by a kernel critical section and by PRIMASK. The results
    // are kept in locals and checked after unmasking, so the test library does not run while
    // interrupts are off. With 2 of 5 counts present, the space is 3.
    taskENTER_CRITICAL();
    uint32_t in_critical = omek_semaphore_get_space(s);
    taskEXIT_CRITICAL();
    __disable_irq();
    uint32_t with_primask = omek_semaphore_get_space(s);
    bool still_masked = __get_PRIMASK() != 0;
    __enable_irq();
    EXPECT_EQ(in_critical, 3u);
    EXPECT_EQ(with_primask, 3u);
    EXPECT_TRUE(still_masked);  // the read left the caller's mask alone
    // The read takes and restores a mask of its own. A BASEPRI of 0 at the end shows that nothing
    // of it, nor of the critical section, was left behind.
    EXPECT_EQ(__get_BASEPRI(), 0u);
    omek_semaphore_free(s);
  });
}

TEST_F(SyncDeathTest, SemaphoreMisuseIsFatal) {
  // For maximum 0 the initial count is 0 as well, so the comparison of the two holds and just the
  // test for a positive maximum can stop it. The next row, 3 of 2, does the reverse.
  std::vector<Misuse> rows = {
      {"maximum 0", [] { reached(); omek_semaphore_alloc(0, 0); }, kCheckAfterMisuse},
      {"initial above maximum", [] { reached(); omek_semaphore_alloc(2, 3); }, kCheckAfterMisuse},
      {"alloc in an interrupt", [] { run_in_interrupt([] { reached(); omek_semaphore_alloc(1, 0); }); },
       kCheckAfterMisuse},
      {"free in an interrupt",
       [] {
         static OmekSemaphore* s;
         s = omek_semaphore_alloc(1, 0);
         run_in_interrupt([] { reached(); omek_semaphore_free(s); });
       },
       kCheckAfterMisuse},
      {"free null", [] { reached(); omek_semaphore_free(nullptr); }, kCheckAfterMisuse},
      {"acquire null", [] { reached(); omek_semaphore_acquire(nullptr, 0); }, kCheckAfterMisuse},
      {"release null", [] { reached(); omek_semaphore_release(nullptr); }, kCheckAfterMisuse},
      {"count of null", [] { reached(); omek_semaphore_get_count(nullptr); }, kCheckAfterMisuse},
      {"space of null", [] { reached(); omek_semaphore_get_space(nullptr); }, kAssertAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Event flag

TEST_F(SyncTest, EventFlagSetReturnsTheBitsAfterAndClearTheBitsBefore) {
  // A set is expected to return the bits afterwards and a clear the bits before, so result and
  // bits_after agree for the sets and may differ for the clears.
  struct Step {
    const char* label;
    bool set;  // else clear
    uint32_t flags;
    uint32_t result;
    uint32_t bits_after;
    const char* notes;
  };
  // The bits carry over from row to row. After the sets they are 0x800007; clearing 0x2 returns
  // that value and leaves 0x800005. Repeating the clear changes nothing and gives no event, while
  // setting a bit that is already set still gives In.
  const Step steps[] = {
      {"set bit 0", true, 0x1, 0x1, 0x1, "In"},
      {"set bits 1 and 2", true, 0x6, 0x7, 0x7, "In"},
      {"set a bit already set", true, 0x1, 0x7, 0x7, "In"},
      {"set bit 23, the highest", true, 0x800000, 0x800007, 0x800007, "In"},
      {"clear bit 1", false, 0x2, 0x800007, 0x800005, "Out"},
      {"clear bit 1 again: nothing was set", false, 0x2, 0x800005, 0x800005, ""},
      {"clear every bit", false, 0xFFFFFF, 0x800005, 0x0, "Out"},
      {"set nothing", true, 0x0, 0x0, 0x0, ""},
  };
  run_task([&] {
    OmekEventFlag* f = omek_event_flag_alloc();
    subscribe_both(link_of(f));
    for (const Step& step : steps) {
      SCOPED_TRACE(step.label);
      uint32_t result = step.set ? omek_event_flag_set(f, step.flags) : omek_event_flag_clear(f, step.flags);
      EXPECT_EQ(result, step.result);
      // Read through the RTOS with the object's address, so the check does not depend on the
      // return value it accompanies.
      EXPECT_EQ(xEventGroupGetBits((EventGroupHandle_t)f), step.bits_after);
      EXPECT_EQ(take_notes(), step.notes);
    }
    unsubscribe_both(link_of(f));
    omek_event_flag_free(f);
  });
}

TEST_F(SyncTest, EventFlagWaitHonoursAllAnyNoClearAndTimeouts) {
  // bits_after and notes show what the wait did to the flags: a successful wait is expected to
  // give Out even when it leaves the bits in place, and a failed one leaves the bits alone and
  // gives nothing.
  struct Row {
    const char* label;
    uint32_t preset;
    uint32_t flags;
    uint32_t options;
    OmekWait timeout;
    uint32_t result;
    uint32_t bits_after;
    uint32_t ticks;  // spent waiting
    const char* notes;
  };
  // In the first row bits 0 and 2 are set and the wait asks for 1 or 2. Bit 2 satisfies it, the
  // result is the full 0x5, and clearing the requested 0x6 leaves 0x1. In the second row 0x7
  // without the requested 0x3 leaves 0x4.
  const Row rows[] = {
      {"any: one of two present, cleared on exit", 0x5, 0x6, OmekFlagWaitAny, 0, 0x5, 0x1, 0, "Out"},
      {"all present, only those cleared", 0x7, 0x3, OmekFlagWaitAll, 0, 0x7, 0x4, 0, "Out"},
      {"all: one missing, no wait", 0x1, 0x3, OmekFlagWaitAll, 0, OmekFlagErrorResource, 0x1, 0, ""},
      {"all: one missing, waits 4 ticks", 0x1, 0x3, OmekFlagWaitAll, 4, OmekFlagErrorTimeout, 0x1, 4, ""},
      {"any: none present, no wait", 0x8, 0x3, OmekFlagWaitAny, 0, OmekFlagErrorResource, 0x8, 0, ""},
      {"any: none present, waits 3 ticks", 0x8, 0x3, OmekFlagWaitAny, 3, OmekFlagErrorTimeout, 0x8, 3, ""},
      {"no clear keeps the bits", 0x3, 0x1, OmekFlagWaitAny | OmekFlagNoClear, 0, 0x3, 0x3, 0, "Out"},
      {"all and no clear", 0x3, 0x3, OmekFlagWaitAll | OmekFlagNoClear, 0, 0x3, 0x3, 0, "Out"},
      {"bit 23", 0x800000, 0x800000, OmekFlagWaitAny, 0, 0x800000, 0x0, 0, "Out"},
  };
  run_task([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      OmekEventFlag* f = omek_event_flag_alloc();
      // The preset is made before subscribing, so its In event is not recorded and the notes
      // contain the effect of the wait alone.
      omek_event_flag_set(f, row.preset);
      subscribe_both(link_of(f));
      uint32_t start = now();
      EXPECT_EQ(omek_event_flag_wait(f, row.flags, row.options, row.timeout), row.result);
      EXPECT_EQ(now() - start, row.ticks);
      EXPECT_EQ(xEventGroupGetBits((EventGroupHandle_t)f), row.bits_after);
      EXPECT_EQ(take_notes(), row.notes);
      unsubscribe_both(link_of(f));
      omek_event_flag_free(f);
    }
  });
}

TEST_F(SyncTest, EventFlagWaitAllWakesOnlyWhenTheLastBitArrives) {
  OmekEventFlag* f = nullptr;
  uint32_t woke_with = 0;
  // The higher priority makes this task run first: it creates the flag, subscribes and blocks
  // before the setter starts.
  spawn("waiter", 17, [&] {
    f = omek_event_flag_alloc();
    subscribe_both(link_of(f));
    woke_with = omek_event_flag_wait(f, 0x3, OmekFlagWaitAll, OmekWaitForever);
    note_at("woke");
  });
  spawn("setter", 16, [&] {
    vTaskDelay(2);
    // One of the two bits is not enough for a wait for both, so the waiter stays blocked and the
    // bit remains set. That is why this call returns 0x1 and gives the In of the final record.
    EXPECT_EQ(omek_event_flag_set(f, 0x1), 0x1u);
    note_at("set1");
    vTaskDelay(3);
    // The waiter takes (and clears) both bits before this set returns, so
    // the set reports nothing left and tells no subscriber.
    uint32_t result = omek_event_flag_set(f, 0x2);
    note_at("set2");
    EXPECT_EQ(result, 0x0u);
    unsubscribe_both(link_of(f));
    omek_event_flag_free(f);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(woke_with, 0x3u);
  EXPECT_EQ(log(), "set1@2 woke@5 set2@5");
  // The In comes from the first set and the Out from the wait that completed at tick 5.
  EXPECT_EQ(take_notes(), "In Out");
}

TEST_F(SyncTest, EventFlagSetFromAnInterruptIsCarriedOutByTheTimerTask) {
  static OmekEventFlag* f;
  uint32_t woke_with = 0;
  spawn("waiter", 18, [&] {
    f = omek_event_flag_alloc();
    subscribe_both(link_of(f));
    woke_with = omek_event_flag_wait(f, 0x4, OmekFlagWaitAny, OmekWaitForever);
    note("waiter");
  });
  spawn("raiser", 16, [&] {
    vTaskDelay(1);
    run_in_interrupt([this] {
      // The return value in an interrupt is the request itself, since the bits have not changed
      // yet. The next line reads them in the same handler and still finds 0.
      EXPECT_EQ(omek_event_flag_set(f, 0x5), 0x5u);  // what was asked
      EXPECT_EQ(xEventGroupGetBitsFromISR((EventGroupHandle_t)f), 0x0u);  // not done yet
      note("isr:" + take_notes());
    });
    note("raiser");
    // By the time this task continues, the timer task at priority 30 has set 0x5 and the waiter at
    // 18 has woken and cleared the 0x4 it waited for. Bit 0 is left.
    EXPECT_EQ(xEventGroupGetBits((EventGroupHandle_t)f), 0x1u);
    unsubscribe_both(link_of(f));
    omek_event_flag_free(f);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(woke_with, 0x5u);
  // The In is recorded inside the handler, before the bits have actually changed. The waiter's Out
  // comes later and is found by the last check.
  EXPECT_EQ(log(), "isr:In waiter raiser");
  EXPECT_EQ(take_notes(), "Out");
}

TEST_F(SyncTest, EventFlagClearFromAnInterruptReturnsTheBitsBeforeAndIsDeferred) {
  run_task([] {
    static OmekEventFlag* f;
    f = omek_event_flag_alloc();
    // Set before subscribing, so that the single Out checked at the end can be attributed to the
    // clear.
    omek_event_flag_set(f, 0x3);
    subscribe_both(link_of(f));
    uint32_t result = 0, during = 0;
    run_in_interrupt([&] {
      // Returns the present bits, 0x3, while the clear itself is queued for the timer task; the
      // read that follows in the handler still sees both bits. Back in the task the timer task has
      // had its turn and 0x2 remains.
      result = omek_event_flag_clear(f, 0x1);
      during = xEventGroupGetBitsFromISR((EventGroupHandle_t)f);
    });
    EXPECT_EQ(result, 0x3u);
    EXPECT_EQ(during, 0x3u);
    EXPECT_EQ(xEventGroupGetBits((EventGroupHandle_t)f), 0x2u);
    EXPECT_EQ(take_notes(), "Out");
    unsubscribe_both(link_of(f));
    omek_event_flag_free(f);
  });
}

TEST_F(SyncTest, EventFlagChangeFromAnInterruptIsRefusedWhenTheTimerTaskQueueIsFull) {
  run_task([] {
    static OmekEventFlag* f;
    f = omek_event_flag_alloc();
    std::vector<uint32_t> sets;
    uint32_t clear = 0;
    // The timer task cannot run while the handler does, so its queue fills.
    run_in_interrupt([&] {
      // The loop runs once more than the queue has places, so the last set is the first to be
      // refused. The clear after it finds the same full queue.
      for (uint32_t i = 0; i <= configTIMER_QUEUE_LENGTH; ++i) sets.push_back(omek_event_flag_set(f, 0x2));
      clear = omek_event_flag_clear(f, 0x2);
    });
    ASSERT_EQ(sets.size(), configTIMER_QUEUE_LENGTH + 1);
    for (uint32_t i = 0; i < configTIMER_QUEUE_LENGTH; ++i) EXPECT_EQ(sets[i], 0x2u) << "set " << i;
    EXPECT_EQ(sets.back(), OmekFlagErrorResource);
    EXPECT_EQ(clear, OmekFlagErrorResource);
    // The accepted sets were carried out; the refused clear was not.
    EXPECT_EQ(xEventGroupGetBits((EventGroupHandle_t)f), 0x2u);
    omek_event_flag_free(f);
  });
}

TEST_F(SyncDeathTest, EventFlagMisuseIsFatal) {
  static OmekEventFlag* f;
  // Wraps a misuse so that the flag is created in the task and the marker printed before it. The
  // flag is a static because the misuse lambdas, some of them run in the handler, have no
  // captures.
  auto with_flag = [](std::function<void()> misuse) {
    return [misuse] {
      f = omek_event_flag_alloc();
      reached();
      misuse();
    };
  };
  // The clear row passes bit 24 together with the valid bit 0: one bit outside the range is enough
  // to reject the whole argument. The wait for no bit uses a value that has no invalid bit and is
  // refused for being empty.
  std::vector<Misuse> rows = {
      {"set bit 24", with_flag([] { omek_event_flag_set(f, 0x01000000); }), kCheckAfterMisuse},
      {"set bit 31", with_flag([] { omek_event_flag_set(f, 0x80000000); }), kCheckAfterMisuse},
      {"clear bit 24", with_flag([] { omek_event_flag_clear(f, 0x01000001); }), kCheckAfterMisuse},
      {"wait for bit 24", with_flag([] { omek_event_flag_wait(f, 0x01000000, OmekFlagWaitAny, 0); }),
       kCheckAfterMisuse},
      {"wait for no bit", with_flag([] { omek_event_flag_wait(f, 0, OmekFlagWaitAny, 0); }), kCheckAfterMisuse},
      {"wait in an interrupt",
       with_flag([] { run_in_interrupt([] { omek_event_flag_wait(f, 0x1, OmekFlagWaitAny, 0); }); }),
       kCheckAfterMisuse},
      {"free while subscribed In", with_flag([] {
         link_of(f)->item_in = kItemIn;
         omek_event_flag_free(f);
       }),
       kCheckAfterMisuse},
      {"free in an interrupt", with_flag([] { run_in_interrupt([] { omek_event_flag_free(f); }); }),
       kCheckAfterMisuse},
      {"alloc in an interrupt", [] { run_in_interrupt([] { reached(); omek_event_flag_alloc(); }); },
       kCheckAfterMisuse},
      {"set on null", [] { reached(); omek_event_flag_set(nullptr, 1); }, kCheckAfterMisuse},
      {"clear on null", [] { reached(); omek_event_flag_clear(nullptr, 1); }, kCheckAfterMisuse},
      {"wait on null", [] { reached(); omek_event_flag_wait(nullptr, 1, OmekFlagWaitAny, 0); }, kCheckAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Message queue

TEST_F(SyncTest, MessageQueueCopiesMessagesInOrderAndReportsFullAndEmpty) {
  run_task([] {
    OmekMessageQueue* q = omek_message_queue_alloc(3, sizeof(uint32_t));
    subscribe_both(link_of(q));
    // Fills all three slots. The fourth put is then refused at once with timeout 0 and after
    // exactly 5 ticks with timeout 5, and the two failures carry different status values.
    for (uint32_t v = 1; v <= 3; ++v) EXPECT_EQ(omek_message_queue_put(q, &v, 0), OmekStatusOk);
    EXPECT_EQ(take_notes(), "In In In");
    EXPECT_EQ(omek_message_queue_get_count(q), 3u);
    EXPECT_EQ(omek_message_queue_get_space(q), 0u);
    uint32_t extra = 4;
    EXPECT_EQ(omek_message_queue_put(q, &extra, 0), OmekStatusErrorResource);
    uint32_t start = now();
    EXPECT_EQ(omek_message_queue_put(q, &extra, 5), OmekStatusErrorTimeout);
    EXPECT_EQ(now() - start, 5u);
    EXPECT_EQ(take_notes(), "");
    for (uint32_t expected = 1; expected <= 3; ++expected) {
      uint32_t got = 0;
      EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
      // Messages come out in the order 1, 2, 3. The refused value 4 must not appear, and the
      // refused puts must not have disturbed the ones already stored.
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(take_notes(), "Out Out Out");
    // A recognisable value that the two failing gets have to leave untouched, which is checked
    // after both.
    uint32_t got = 0xDEADBEEF;
    EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusErrorResource);
    start = now();
    EXPECT_EQ(omek_message_queue_get(q, &got, 5), OmekStatusErrorTimeout);
    EXPECT_EQ(now() - start, 5u);
    EXPECT_EQ(got, 0xDEADBEEFu);
    EXPECT_EQ(take_notes(), "");
    EXPECT_EQ(omek_message_queue_get_count(q), 0u);
    EXPECT_EQ(omek_message_queue_get_space(q), 3u);
    unsubscribe_both(link_of(q));
    omek_message_queue_free(q);
  });
}

TEST_F(SyncTest, MessageQueueRefusesANullMessageWithoutTouchingTheQueue) {
  run_task([] {
    OmekMessageQueue* q = omek_message_queue_alloc(2, sizeof(uint32_t));
    subscribe_both(link_of(q));
    uint32_t v = 7;
    // One message in two slots: a put would have room and a get would have something to fetch, so
    // the refusals below can come just from the null pointer.
    omek_message_queue_put(q, &v, 0);
    take_notes();
    EXPECT_EQ(omek_message_queue_put(q, nullptr, 0), OmekStatusErrorParameter);
    // The timeout of 10 makes no difference; the argument is rejected with the same status as
    // without waiting.
    EXPECT_EQ(omek_message_queue_put(q, nullptr, 10), OmekStatusErrorParameter);
    EXPECT_EQ(omek_message_queue_get(q, nullptr, 0), OmekStatusErrorParameter);
    EXPECT_EQ(omek_message_queue_get_count(q), 1u);
    EXPECT_EQ(take_notes(), "");
    uint32_t got = 0;
    // The message stored at the start is still at the front, so the refused get did not remove it.
    EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
    EXPECT_EQ(got, 7u);
    unsubscribe_both(link_of(q));
    omek_message_queue_free(q);
  });
}

TEST_F(SyncTest, MessageQueueBlockedPutCompletesWhenRoomAppears) {
  OmekMessageQueue* q = nullptr;
  spawn("producer", 17, [&] {
    q = omek_message_queue_alloc(1, sizeof(uint32_t));
    uint32_t v = 1;
    omek_message_queue_put(q, &v, 0);
    v = 2;
    // The only slot holds message 1, so this put blocks until the consumer makes room at tick 4.
    EXPECT_EQ(omek_message_queue_put(q, &v, OmekWaitForever), OmekStatusOk);
    note_at("put2");
  });
  spawn("consumer", 16, [&] {
    vTaskDelay(4);
    uint32_t got = 0;
    EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
    note_at("got" + std::to_string(got));
    EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
    note_at("got" + std::to_string(got));
    omek_message_queue_free(q);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // Taking message 1 frees the slot, and the producer at 17 finishes its put and writes its entry
  // before the get returns to the consumer at 16. The second get therefore finds message 2 without
  // waiting.
  EXPECT_EQ(log(), "put2@4 got1@4 got2@4");
}

TEST_F(SyncTest, MessageQueueResetEmptiesItAndTellsTheOutSubscriber) {
  run_task([] {
    // Messages are 2 bytes long, so from the literals below just the two letters are copied and
    // not the terminator.
    OmekMessageQueue* q = omek_message_queue_alloc(4, 2);
    subscribe_both(link_of(q));
    omek_message_queue_put(q, "ab", 0);
    omek_message_queue_put(q, "cd", 0);
    take_notes();
    EXPECT_EQ(omek_message_queue_reset(q), OmekStatusOk);
    EXPECT_EQ(omek_message_queue_get_count(q), 0u);
    EXPECT_EQ(omek_message_queue_get_space(q), 4u);
    // One Out for the whole reset, although two messages were dropped.
    EXPECT_EQ(take_notes(), "Out");
    unsubscribe_both(link_of(q));
    omek_message_queue_free(q);
  });
}

TEST_F(SyncTest, MessageQueueInAnInterruptNeverWaits) {
  run_task([] {
    OmekMessageQueue* q = omek_message_queue_alloc(2, sizeof(uint32_t));
    subscribe_both(link_of(q));
    // Static, like the three constants below, so that the step lambdas can use it while capturing
    // only the queue.
    static uint32_t got;
    struct Step {
      const char* label;
      std::function<OmekStatus()> call;
      OmekStatus expected;
      uint32_t count_after;
      const char* notes;
    };
    static const uint32_t one = 1, two = 2, three = 3;
    // The steps share one queue of 2 slots, whose count goes 0, 0, 1, 2, 2, 2, 2, 2, 1. The
    // refused puts carry the value 1 and the accepted ones 2 and 3, so a refused message that
    // slipped in would be recognised when reading back.
    const Step steps[] = {
        {"put with timeout 1", [q] { return omek_message_queue_put(q, &one, 1); }, OmekStatusErrorParameter, 0, ""},
        {"put null", [q] { return omek_message_queue_put(q, nullptr, 0); }, OmekStatusErrorParameter, 0, ""},
        {"put", [q] { return omek_message_queue_put(q, &two, 0); }, OmekStatusOk, 1, "In"},
        {"put to full", [q] { return omek_message_queue_put(q, &three, 0); }, OmekStatusOk, 2, "In"},
        {"put when full", [q] { return omek_message_queue_put(q, &one, 0); }, OmekStatusErrorResource, 2, ""},
        {"get with timeout 1", [q] { return omek_message_queue_get(q, &got, 1); }, OmekStatusErrorParameter, 2, ""},
        {"get into null", [q] { return omek_message_queue_get(q, nullptr, 0); }, OmekStatusErrorParameter, 2, ""},
        {"reset", [q] { return omek_message_queue_reset(q); }, OmekStatusErrorISR, 2, ""},
        {"get", [q] { return omek_message_queue_get(q, &got, 0); }, OmekStatusOk, 1, "Out"},
    };
    run_in_interrupt([&] {
      for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        EXPECT_EQ(step.call(), step.expected);
        EXPECT_EQ(omek_message_queue_get_count(q), step.count_after);
        EXPECT_EQ(omek_message_queue_get_space(q), 2 - step.count_after);
        EXPECT_EQ(take_notes(), step.notes);
      }
    });
    // The refused put with a timeout left nothing behind: the queue held
    // exactly the two accepted messages, in order.
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
    EXPECT_EQ(got, 3u);
    // The queue has just been emptied by the two gets, so this covers the empty case in a handler,
    // where a get without waiting reports a resource error.
    run_in_interrupt([&] { EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusErrorResource); });
    unsubscribe_both(link_of(q));
    omek_message_queue_free(q);
  });
}

TEST_F(SyncTest, MessageQueueWithInterruptsMaskedBehavesAsInAnInterrupt) {
  // A way to mask interrupts and its matching way to unmask, as plain function pointers, so the
  // same sequence can run under both.
  struct Mask {
    const char* label;
    void (*mask)();
    void (*unmask)();
  };
  const Mask masks[] = {
      {"critical section", [] { taskENTER_CRITICAL(); }, [] { taskEXIT_CRITICAL(); }},
      {"PRIMASK", [] { __disable_irq(); }, [] { __enable_irq(); }},
  };
  run_task([&] {
    for (const Mask& m : masks) {
      SCOPED_TRACE(m.label);
      OmekMessageQueue* q = omek_message_queue_alloc(2, sizeof(uint32_t));
      uint32_t v = 9, got = 0;
      m.mask();
      // While masked, the results are just stored; the expectations follow after unmasking. The
      // put with a timeout is refused although both slots are free, and the one without a timeout
      // stores the 9.
      OmekStatus with_timeout = omek_message_queue_put(q, &v, 1);
      OmekStatus without = omek_message_queue_put(q, &v, 0);
      uint32_t count = omek_message_queue_get_count(q);
      uint32_t space = omek_message_queue_get_space(q);
      OmekStatus reset = omek_message_queue_reset(q);
      OmekStatus get_with_timeout = omek_message_queue_get(q, &got, 1);
      m.unmask();
      EXPECT_EQ(with_timeout, OmekStatusErrorParameter);
      EXPECT_EQ(without, OmekStatusOk);
      EXPECT_EQ(count, 1u);
      EXPECT_EQ(space, 1u);
      EXPECT_EQ(reset, OmekStatusErrorISR);
      EXPECT_EQ(get_with_timeout, OmekStatusErrorParameter);
      // Neither the refused reset nor the refused get with a timeout removed the message, so it
      // can still be fetched once interrupts are enabled.
      EXPECT_EQ(omek_message_queue_get(q, &got, 0), OmekStatusOk);
      EXPECT_EQ(got, 9u);
      omek_message_queue_free(q);
    }
  });
}

TEST_F(SyncTest, MessageQueuePutFromAnInterruptWakesAWaitingReader) {
  static OmekMessageQueue* q;
  uint32_t got = 0;
  spawn("reader", 20, [&] {
    q = omek_message_queue_alloc(1, sizeof(uint32_t));
    EXPECT_EQ(omek_message_queue_get(q, &got, OmekWaitForever), OmekStatusOk);
    note("reader");
  });
  spawn("raiser", 10, [&] {
    vTaskDelay(1);
    run_in_interrupt([this] {
      // The message is a local of the handler and is gone when the reader runs. That the reader
      // receives 42 relies on the put having copied it into the queue.
      uint32_t v = 42;
      EXPECT_EQ(omek_message_queue_put(q, &v, 0), OmekStatusOk);
      note("isr");
    });
    note("raiser");
    omek_message_queue_free(q);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(got, 42u);
  // The reader becomes ready during the put but runs after the handler has ended, ahead of the
  // raiser because of its priority of 20.
  EXPECT_EQ(log(), "isr reader raiser");
}

TEST_F(SyncDeathTest, MessageQueueMisuseIsFatal) {
  std::vector<Misuse> rows = {
      {"no messages", [] { reached(); omek_message_queue_alloc(0, 4); }, kCheckAfterMisuse},
      {"empty messages", [] { reached(); omek_message_queue_alloc(4, 0); }, kCheckAfterMisuse},
      {"alloc in an interrupt", [] { run_in_interrupt([] { reached(); omek_message_queue_alloc(1, 1); }); },
       kCheckAfterMisuse},
      {"alloc with interrupts masked",
       [] {
         // The mask is left in place on purpose: the alloc on the next lines is expected to end
         // the process, so there is nothing to restore.
         taskENTER_CRITICAL();
         reached();
         omek_message_queue_alloc(1, 1);
       },
       kCheckAfterMisuse},
      {"free with interrupts masked",
       [] {
         // Created while interrupts are still enabled, because alloc has the same restriction as
         // free and would otherwise stop the row before its marker.
         OmekMessageQueue* q = omek_message_queue_alloc(1, 1);
         __disable_irq();
         reached();
         omek_message_queue_free(q);
       },
       kCheckAfterMisuse},
      {"free null", [] { reached(); omek_message_queue_free(nullptr); }, kCheckAfterMisuse},
      {"put on null", [] { reached(); omek_message_queue_put(nullptr, "x", 0); }, kCheckAfterMisuse},
      {"get on null", [] { char c; reached(); omek_message_queue_get(nullptr, &c, 0); }, kCheckAfterMisuse},
      {"count of null", [] { reached(); omek_message_queue_get_count(nullptr); }, kCheckAfterMisuse},
      {"space of null", [] { reached(); omek_message_queue_get_space(nullptr); }, kCheckAfterMisuse},
      {"reset of null", [] { reached(); omek_message_queue_reset(nullptr); }, kCheckAfterMisuse},
  };
  // 0x10000 messages of 0x10000 bytes are 2 to the power of 32 bytes, which a 32-bit size would
  // wrap round to 0.
  if (sizeof(size_t) == 4) {
    // Only a 32-bit size overflows; on 64 bits the same request is simply
    // more than the heap holds.
    rows.push_back({"storage size overflows", [] { reached(); omek_message_queue_alloc(0x10000, 0x10000); },
                    kCheckAfterMisuse});
  }
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Stream buffer

TEST_F(SyncTest, StreamBufferHoldsExactlyItsSize) {
  run_task([] {
    OmekStreamBuffer* b = omek_stream_buffer_alloc(16, 1);
    uint8_t data[20];
    // Each byte holds its own index, so the comparison after reading also detects bytes that
    // arrive in the wrong order.
    for (uint8_t i = 0; i < sizeof data; ++i) data[i] = i;
    // All 16 bytes fit although the RTOS keeps one byte of its storage free, because alloc
    // reserves one byte more than the requested size.
    EXPECT_EQ(omek_stream_buffer_send(b, data, 16, 0), 16u);
    EXPECT_EQ(omek_stream_buffer_bytes_available(b), 16u);
    EXPECT_EQ(omek_stream_buffer_spaces_available(b), 0u);
    uint8_t out[20] = {};
    // Asks for 20 and gets the 16 that are present; a short read is a normal result.
    EXPECT_EQ(omek_stream_buffer_receive(b, out, sizeof out, 0), 16u);
    EXPECT_EQ(memcmp(out, data, 16), 0);
    // A send of 20 into the empty buffer, without waiting, takes what fits.
    EXPECT_EQ(omek_stream_buffer_send(b, data, sizeof data, 0), 16u);
    EXPECT_EQ(omek_stream_buffer_send(b, data, 1, 0), 0u);
    omek_stream_buffer_free(b);
  });
}

TEST_F(SyncTest, StreamBufferNotifiesInOnlyFromItsTriggerLevelAndOutOnEveryRead) {
  // Steps run in order on one buffer, and notes is the record of that step alone.
  struct Step {
    const char* label;
    bool send;  // else receive
    size_t length;
    size_t result;
    const char* notes;
  };
  struct Row {
    size_t trigger;
    std::vector<Step> steps;
  };
  // With level 4 the content goes 3, 4, 6, then 1 after reading 5, then 2. Sends notify at 4 and 6
  // but not at 3 or 2: what counts is the content after the send, not the bytes sent. Reads give
  // Out whenever they took something. With level 8 a send of 10 stores 8, which is just enough.
  const Row rows[] = {
      {4,
       {
           {"3 bytes, below the level", true, 3, 3, ""},
           {"1 more reaches the level", true, 1, 1, "In"},
           {"2 more, above the level", true, 2, 2, "In"},
           {"read 5", false, 5, 5, "Out"},
           {"1 more, 2 present", true, 1, 1, ""},
           {"read what is left", false, 8, 2, "Out"},
           {"read from empty", false, 8, 0, ""},
           {"send nothing", true, 0, 0, ""},
       }},
      {0,
       {
           {"level 0 acts as 1", true, 1, 1, "In"},
           {"read it", false, 1, 1, "Out"},
       }},
      {8,
       {
           {"fill to capacity, at the level", true, 10, 8, "In"},
           {"full: nothing accepted", true, 1, 0, ""},
       }},
  };
  run_task([&] {
    for (const Row& row : rows) {
      // The buffer holds 8 bytes in all rows, so the level is the one thing that varies.
      OmekStreamBuffer* b = omek_stream_buffer_alloc(8, row.trigger);
      subscribe_both(link_of(b));
      for (const Step& step : row.steps) {
        SCOPED_TRACE("trigger " + std::to_string(row.trigger) + ": " + step.label);
        uint8_t data[16] = {};
        size_t n = step.send ? omek_stream_buffer_send(b, data, step.length, 0)
                             : omek_stream_buffer_receive(b, data, step.length, 0);
        EXPECT_EQ(n, step.result);
        EXPECT_EQ(take_notes(), step.notes);
      }
      unsubscribe_both(link_of(b));
      omek_stream_buffer_free(b);
    }
  });
}

TEST_F(SyncTest, StreamBufferWaitsWithinItsTimeoutAndReturnsAShortCount) {
  run_task([] {
    OmekStreamBuffer* b = omek_stream_buffer_alloc(4, 1);
    uint8_t data[4] = {};
    uint32_t start = now();
    // Nobody writes, so the read returns 0 after exactly its 6 ticks. There is no separate timeout
    // status; the count is the whole result.
    EXPECT_EQ(omek_stream_buffer_receive(b, data, 4, 6), 0u);
    EXPECT_EQ(now() - start, 6u);
    EXPECT_EQ(omek_stream_buffer_send(b, data, 4, 0), 4u);
    start = now();
    // The buffer is full and has no reader, so the single byte finds no room for 3 ticks and is
    // not taken.
    EXPECT_EQ(omek_stream_buffer_send(b, data, 1, 3), 0u);
    EXPECT_EQ(now() - start, 3u);
    omek_stream_buffer_free(b);
  });
}

TEST_F(SyncTest, StreamBufferReaderWakesAtTheTriggerLevel) {
  OmekStreamBuffer* b = nullptr;
  spawn("reader", 17, [&] {
    // Level 4 in a buffer of 16. The read asks for up to 16 bytes but returns as soon as the level
    // is reached, with what is there.
    b = omek_stream_buffer_alloc(16, 4);
    uint8_t data[16];
    size_t n = omek_stream_buffer_receive(b, data, sizeof data, OmekWaitForever);
    note_at("read" + std::to_string(n));
  });
  spawn("writer", 16, [&] {
    omek_stream_buffer_send(b, "abc", 3, 0);
    note_at("sent3");
    vTaskDelay(5);
    omek_stream_buffer_send(b, "d", 1, 0);
    note_at("sent1");
    omek_stream_buffer_free(b);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // The first 3 bytes leave the reader blocked. The fourth, at tick 5, wakes it inside the send,
  // and since it outranks the writer it reads all 4 before "sent1" is written.
  EXPECT_EQ(log(), "sent3@0 read4@5 sent1@5");
}

TEST_F(SyncTest, StreamBufferSendWhoseBytesAWokenReaderAlreadyTookNotifiesNoIn) {
  // The reader outranks the writer, so it runs inside the send as soon as
  // the level is reached and empties the buffer before the send returns.
  // "Bytes now available" are then 0, below any level (0 acting as 1).
  for (size_t trigger : {size_t{0}, size_t{1}, size_t{3}}) {
    SCOPED_TRACE("trigger level " + std::to_string(trigger));
    // The rounds share one test, so the log and the records of the previous level are removed
    // before the next comparison.
    log_.clear();
    notifications.clear();
    OmekStreamBuffer* b = nullptr;
    spawn("reader", 20, [&] {
      b = omek_stream_buffer_alloc(8, trigger);
      // The subscription is made before the reader blocks, so it is in place for the writer's
      // send.
      subscribe_both(link_of(b));
      uint8_t data[8];
      note("read" + std::to_string(omek_stream_buffer_receive(b, data, sizeof data, OmekWaitForever)));
    });
    spawn("writer", 16, [&] {
      size_t sent = omek_stream_buffer_send(b, "abc", 3, 0);
      note("sent" + std::to_string(sent) + " left" + std::to_string(omek_stream_buffer_bytes_available(b)));
      unsubscribe_both(link_of(b));
      omek_stream_buffer_free(b);
    });
    sim::rtos::start();
    sim::rtos::run_until_quiet(100);
    EXPECT_EQ(log(), "read3 sent3 left0");
    // The single Out comes from the reader's receive. The writer's send adds no In, since it finds
    // 0 bytes when it compares the content with the level.
    EXPECT_EQ(take_notes(), "Out");
    // Each round needs a kernel of its own: the scheduler has already been started, so it is shut
    // down and set up again before the next pair of tasks is spawned.
    sim::rtos::shutdown();
    sim::rtos::configure(config());
  }
}

TEST_F(SyncTest, StreamBufferResetIsRefusedWhileATaskWaitsOnIt) {
  OmekStreamBuffer* b = nullptr;
  spawn("reader", 17, [&] {
    // The level equals the size of 8, so the 3 bytes sent below cannot wake the reader and it
    // stays blocked for its full 10 ticks.
    b = omek_stream_buffer_alloc(8, 8);
    subscribe_both(link_of(b));
    uint8_t data[8];
    note("read" + std::to_string(omek_stream_buffer_receive(b, data, sizeof data, 10)));
  });
  spawn("resetter", 16, [&] {
    omek_stream_buffer_send(b, "abc", 3, 0);  // below the level: the reader keeps waiting
    take_notes();
    // The refused reset keeps the 3 bytes and gives no event, so a caller that sees the error can
    // go on using the content.
    EXPECT_EQ(omek_stream_buffer_reset(b), OmekStatusError);
    EXPECT_EQ(omek_stream_buffer_bytes_available(b), 3u);
    EXPECT_EQ(take_notes(), "");
    vTaskDelay(20);  // the reader gave up after 10 ticks with the 3 bytes
    // The reader took the first 3 bytes when it gave up, so new ones are sent to give the second
    // reset something to drop. No task is blocked any more, and the reset succeeds.
    omek_stream_buffer_send(b, "xy", 2, 0);
    take_notes();
    EXPECT_EQ(omek_stream_buffer_reset(b), OmekStatusOk);
    EXPECT_EQ(omek_stream_buffer_bytes_available(b), 0u);
    EXPECT_EQ(omek_stream_buffer_spaces_available(b), 8u);
    EXPECT_EQ(take_notes(), "Out");
    unsubscribe_both(link_of(b));
    omek_stream_buffer_free(b);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_EQ(log(), "read3");
}

TEST_F(SyncTest, StreamBufferInAnInterruptIgnoresTheTimeout) {
  run_task([] {
    OmekStreamBuffer* b = omek_stream_buffer_alloc(16, 2);
    subscribe_both(link_of(b));
    uint8_t data[20] = {};
    size_t sent = 0, refused = 0, received = 0, empty = 0;
    std::string notes;
    run_in_interrupt([&] {
      // 20 bytes are offered and 16 fit; the wait for ever is not honoured. The next send, with
      // timeout 100, finds the buffer full and returns 0 at once. The two receives mirror this,
      // with 16 bytes and then none.
      sent = omek_stream_buffer_send(b, data, sizeof data, OmekWaitForever);
      refused = omek_stream_buffer_send(b, data, 1, 100);
      received = omek_stream_buffer_receive(b, data, sizeof data, OmekWaitForever);
      empty = omek_stream_buffer_receive(b, data, 1, 100);
      // Collected inside the handler, so the record cannot include events raised afterwards. The
      // refused send and the empty receive leave no trace in it: one In and one Out in total.
      notes = take_notes();
    });
    EXPECT_EQ(sent, 16u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(received, 16u);
    EXPECT_EQ(empty, 0u);
    EXPECT_EQ(notes, "In Out");
    unsubscribe_both(link_of(b));
    omek_stream_buffer_free(b);
  });
}

TEST_F(SyncTest, StreamBufferSendFromAnInterruptWakesAWaitingReader) {
  static OmekStreamBuffer* b;
  spawn("reader", 20, [&] {
    b = omek_stream_buffer_alloc(8, 2);
    uint8_t data[8];
    note("read" + std::to_string(omek_stream_buffer_receive(b, data, sizeof data, OmekWaitForever)));
  });
  spawn("raiser", 10, [&] {
    vTaskDelay(1);
    run_in_interrupt([this] {
      // One byte is below the level of 2 and wakes nobody. The second send reaches the level.
      omek_stream_buffer_send(b, "a", 1, 0);
      note("isr1");
      omek_stream_buffer_send(b, "b", 1, 0);
      note("isr2");
    });
    note("raiser");
    omek_stream_buffer_free(b);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  // Both sends and both entries belong to the same handler run, so the reader starts after "isr2"
  // and finds the two bytes together.
  EXPECT_EQ(log(), "isr1 isr2 read2 raiser");
}

TEST_F(SyncDeathTest, StreamBufferMisuseIsFatal) {
  // For size 0 the level is 0 too, so the comparison of level and size would pass and the stop
  // must come from the size. The second row has a valid size and a level one above it.
  std::vector<Misuse> rows = {
      {"size 0", [] { reached(); omek_stream_buffer_alloc(0, 0); }, kCheckAfterMisuse},
      {"trigger level above the size", [] { reached(); omek_stream_buffer_alloc(4, 5); }, kCheckAfterMisuse},
      {"free null", [] { reached(); omek_stream_buffer_free(nullptr); }, kCheckAfterMisuse},
      {"send on null", [] { reached(); omek_stream_buffer_send(nullptr, "x", 1, 0); }, kCheckAfterMisuse},
      {"receive on null", [] { char c; reached(); omek_stream_buffer_receive(nullptr, &c, 1, 0); },
       kCheckAfterMisuse},
      {"bytes of null", [] { reached(); omek_stream_buffer_bytes_available(nullptr); }, kCheckAfterMisuse},
      {"spaces of null", [] { reached(); omek_stream_buffer_spaces_available(nullptr); }, kCheckAfterMisuse},
      {"reset of null", [] { reached(); omek_stream_buffer_reset(nullptr); }, kCheckAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Every subscribable object: freeing it while subscribed is fatal.

TEST_F(SyncDeathTest, FreeingASubscribedObjectIsFatal) {
  // The function allocates one object, writes the two given pointers into its link and frees it.
  // Passing the pointers in lets one entry per kind serve for both directions.
  struct Kind {
    const char* label;
    std::function<void(OmekEventLoopItem* in, OmekEventLoopItem* out)> alloc_subscribe_free;
  };
  const Kind kinds[] = {
      {"mutex",
       [](OmekEventLoopItem* in, OmekEventLoopItem* out) {
         OmekMutex* m = omek_mutex_alloc(OmekMutexTypeNormal);
         *link_of(m) = {in, out};
         reached();
         omek_mutex_free(m);
       }},
      {"semaphore",
       [](OmekEventLoopItem* in, OmekEventLoopItem* out) {
         OmekSemaphore* s = omek_semaphore_alloc(1, 0);
         *link_of(s) = {in, out};
         reached();
         omek_semaphore_free(s);
       }},
      {"event flag",
       [](OmekEventLoopItem* in, OmekEventLoopItem* out) {
         OmekEventFlag* f = omek_event_flag_alloc();
         *link_of(f) = {in, out};
         reached();
         omek_event_flag_free(f);
       }},
      {"message queue",
       [](OmekEventLoopItem* in, OmekEventLoopItem* out) {
         OmekMessageQueue* q = omek_message_queue_alloc(1, 1);
         *link_of(q) = {in, out};
         reached();
         omek_message_queue_free(q);
       }},
      {"stream buffer",
       [](OmekEventLoopItem* in, OmekEventLoopItem* out) {
         OmekStreamBuffer* b = omek_stream_buffer_alloc(1, 1);
         *link_of(b) = {in, out};
         reached();
         omek_stream_buffer_free(b);
       }},
  };
  std::vector<Misuse> rows;
  std::vector<std::string> labels;
  // The rows keep pointers into these strings through c_str. If the vector had to grow, it would
  // move the strings and leave the earlier labels dangling, so room for two labels per kind is
  // reserved before the first one is added.
  labels.reserve(2 * std::size(kinds));
  for (const Kind& kind : kinds) {
    labels.push_back(std::string(kind.label) + " subscribed In");
    // One direction is set and the other is null, in turn, because either one alone must be enough
    // to forbid the free. The lambda refers to the entry in kinds, which stays alive until the
    // rows have been run at the end of the test.
    rows.push_back({labels.back().c_str(), [&kind] { kind.alloc_subscribe_free(kItemIn, nullptr); },
                    kCheckAfterMisuse});
    labels.push_back(std::string(kind.label) + " subscribed Out");
    rows.push_back({labels.back().c_str(), [&kind] { kind.alloc_subscribe_free(nullptr, kItemOut); },
                    kCheckAfterMisuse});
  }
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

// ===========================================================================
// Heap balance

TEST_F(SyncTest, EveryObjectGivesBackAllItsMemory) {
  struct Row {
    const char* label;
    std::function<void()> use;  // allocates, works and frees one object
  };
  // The objects are freed in used states on purpose: the semaphore at 0, the event flag with bit 1
  // still set, the queue with an unread message, the stream buffer with 4 unread bytes and the
  // timer while it is running.
  const Row rows[] = {
      {"mutex",
       [] {
         OmekMutex* m = omek_mutex_alloc(OmekMutexTypeRecursive);
         omek_mutex_acquire(m, 0);
         omek_mutex_release(m);
         omek_mutex_free(m);
       }},
      {"semaphore",
       [] {
         OmekSemaphore* s = omek_semaphore_alloc(1, 1);
         omek_semaphore_acquire(s, 0);
         omek_semaphore_free(s);
       }},
      {"event flag",
       [] {
         OmekEventFlag* f = omek_event_flag_alloc();
         omek_event_flag_set(f, 3);
         omek_event_flag_wait(f, 1, OmekFlagWaitAny, 0);
         omek_event_flag_free(f);
       }},
      {"message queue",
       [] {
         OmekMessageQueue* q = omek_message_queue_alloc(8, 24);
         // The text has 24 characters, which is exactly one message.
         omek_message_queue_put(q, "0123456789abcdef01234567", 0);
         omek_message_queue_free(q);
       }},
      {"stream buffer",
       [] {
         OmekStreamBuffer* b = omek_stream_buffer_alloc(100, 10);
         omek_stream_buffer_send(b, "data", 4, 0);
         omek_stream_buffer_free(b);
       }},
      {"timer",
       [] {
         OmekTimer* t = omek_timer_alloc([](void*) {}, OmekTimerTypePeriodic, nullptr);
         // With a period of 2 the timer has expired at ticks 2 and 4 of this use before it is
         // freed while still active.
         omek_timer_start(t, 2);
         vTaskDelay(5);
         omek_timer_free(t);
       }},
  };
  run_task([&] {
    omek_free(omek_malloc(8));  // the heap sets itself up on first use
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      // Read anew for each row, so a leak in one object does not make the rows after it fail as
      // well.
      size_t before = memmgr_get_free_heap();
      row.use();
      EXPECT_EQ(memmgr_get_free_heap(), before);
    }
  });
}

// ===========================================================================
// Software timer

struct TimerProbe {
  // The probe is what the tests hand to a timer as its context. It carries the test for writing to
  // the log and the name to write, and collects what the callback saw. It has to outlive the
  // timer, which the tests ensure by freeing the timer within the run.
  TimerProbe(KernelTest* t, const char* n) : test(t), name(n) {}
  KernelTest* test;
  const char* name;
  std::string task;  // where the last call ran
  UBaseType_t priority = 0;
  int calls = 0;
};

void probe_callback(void* context) {
  // The context comes back as the pointer given to alloc. Asking for the name and priority of the
  // null task means the calling one, which records the task that runs the callback.
  auto* probe = static_cast<TimerProbe*>(context);
  ++probe->calls;
  probe->task = pcTaskGetName(nullptr);
  probe->priority = uxTaskPriorityGet(nullptr);
  probe->test->note_at(probe->name);
}

TEST_F(SyncTest, OnceTimerFiresOnceInTheTimerTaskWithItsContext) {
  TimerProbe probe{this, "once"};
  run_task(
      [&] {
        OmekTimer* t = omek_timer_alloc(probe_callback, OmekTimerTypeOnce, &probe);
        // Separates the creation from the start. An expiry at tick 13 shows that the 10 ticks are
        // counted from the start at tick 3.
        vTaskDelay(3);
        EXPECT_EQ(omek_timer_start(t, 10), OmekStatusOk);
        // Runs on to tick 43, long enough for a second and third expiry if the timer repeated; the
        // log must contain one.
        vTaskDelay(40);
        omek_timer_free(t);
      },
      100);
  EXPECT_EQ(log(), "once@13");
  EXPECT_EQ(probe.task, "TimersSrv");
  EXPECT_EQ(probe.priority, 30u);
}

TEST_F(SyncTest, PeriodicTimerFiresEveryPeriodUntilStopped) {
  TimerProbe probe{this, "tick"};
  run_task(
      [&] {
        OmekTimer* t = omek_timer_alloc(probe_callback, OmekTimerTypePeriodic, &probe);
        EXPECT_EQ(omek_timer_start(t, 5), OmekStatusOk);
        // Stops at tick 17, between the expiry at 15 and the one due at 20. The further 20 ticks
        // of waiting give an unwanted call time to appear in the log.
        vTaskDelay(17);
        EXPECT_EQ(omek_timer_stop(t), OmekStatusOk);
        note_at("stopped");
        vTaskDelay(20);
        omek_timer_free(t);
      },
      100);
  EXPECT_EQ(log(), "tick@5 tick@10 tick@15 stopped@17");
}

TEST_F(SyncTest, StartingARunningTimerRestartsItFromNowWithTheNewPeriod) {
  TimerProbe once{this, "once"}, tick{this, "tick"};
  run_task(
      [&] {
        OmekTimer* o = omek_timer_alloc(probe_callback, OmekTimerTypeOnce, &once);
        OmekTimer* p = omek_timer_alloc(probe_callback, OmekTimerTypePeriodic, &tick);
        omek_timer_start(o, 10);
        omek_timer_start(p, 5);
        vTaskDelay(4);
        omek_timer_start(o, 10);  // restarted at 4: fires at 14, not 10
        vTaskDelay(3);
        // The new period of 3 counts from tick 7 and gives 10, 13 and 16. The old period of 5
        // would also have given 10, so it is the entry at 13 that proves the change.
        omek_timer_start(p, 3);  // restarted at 7 with period 3
        vTaskDelay(10);
        omek_timer_free(o);
        omek_timer_free(p);
        note_at("freed");
      },
      100);
  EXPECT_EQ(log(), "tick@5 tick@10 tick@13 once@14 tick@16 freed@17");
}

TEST_F(SyncTest, FlushWaitsForEveryEarlierTimerCommand) {
  // Above the timer task, a command stays queued until the caller blocks.
  TimerProbe probe{this, "tick"};
  // Both start with the opposite of the expected value, so the checks fail if the task did not get
  // as far as reading them.
  bool active_before = true, active_after = false;
  spawn("above", 31, [&] {
    OmekTimer* t = omek_timer_alloc(probe_callback, OmekTimerTypePeriodic, &probe);
    // The task runs at 31 and the timer task at 30, so this call merely queues the command. The
    // timer is still inactive when asked on the next line.
    omek_timer_start(t, 4);
    active_before = xTimerIsTimerActive((TimerHandle_t)t) != pdFALSE;
    // Blocks the caller, which lets the timer task work through its queue. The start was queued
    // earlier and has been carried out when this returns, still at tick 0, so the expiries come at
    // 4 and 8.
    omek_timer_flush();
    active_after = xTimerIsTimerActive((TimerHandle_t)t) != pdFALSE;
    note_at("flushed");
    vTaskDelay(9);
    omek_timer_free(t);
  });
  sim::rtos::start();
  sim::rtos::run_until_quiet(100);
  EXPECT_FALSE(active_before);
  EXPECT_TRUE(active_after);
  EXPECT_EQ(log(), "flushed@0 tick@4 tick@8");
}

TEST_F(SyncTest, FreedTimerNeverCallsBackEvenWhenFreedFromAboveTheTimerTask) {
  struct Row {
    const char* label;
    UBaseType_t priority;
  };
  // At priority 16 the timer task runs ahead of the freeing task. At 31 the order is reversed: an
  // expiry that is due can still be waiting to be handled when the free begins.
  const Row rows[] = {{"service priority", 16}, {"above the timer task", 31}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    log_.clear();
    TimerProbe probe{this, "tick"};
    size_t calls_at_free = 0;
    spawn("freer", row.priority, [&] {
      OmekTimer* t = omek_timer_alloc(probe_callback, OmekTimerTypePeriodic, &probe);
      omek_timer_start(t, 1);
      vTaskDelay(3);  // the timer is due now, and at every tick from here on
      omek_timer_free(t);
      // Taken directly after the free. The final comparison uses this number, so a call made
      // during the free is accepted and a call after it is not.
      calls_at_free = probe.calls;
      // Memory the timer used is handed out again and scribbled over.
      void* reuse = omek_malloc(sizeof(StaticTimer_t) + 2 * sizeof(void*));
      // The size is that of the timer object in the layout test, a control block and two pointers.
      // A late expiry would then work on overwritten data instead of on old content that still
      // looks valid.
      memset(reuse, 0xA5, sizeof(StaticTimer_t) + 2 * sizeof(void*));
      vTaskDelay(10);
      omek_free(reuse);
    });
    sim::rtos::start();
    sim::rtos::run_until_quiet(100);
    EXPECT_EQ(probe.calls, (int)calls_at_free);
    // The period is 1 and the task slept 3 ticks, so at least the expiries at ticks 1 and 2 have
    // been handled. This makes sure the timer was really running when it was freed.
    EXPECT_GE(calls_at_free, 2u);
    // The scheduler has been started in this round, so the second priority gets a newly set up
    // kernel.
    sim::rtos::shutdown();
    sim::rtos::configure(config());
  }
}

TEST_F(SyncTest, TimerStartIsRefusedWhenTheTimerTaskCannotTakeTheCommand) {
  // Before the scheduler runs nothing may wait, so a full command queue
  // refuses the start at once.
  TimerProbe probe{this, "t"};
  OmekTimer* t = omek_timer_alloc(probe_callback, OmekTimerTypeOnce, &probe);
  // Called directly from the test, outside a task. Each accepted start occupies one place and
  // nothing removes it yet, so exactly as many as the queue is long are accepted.
  for (uint32_t i = 0; i < configTIMER_QUEUE_LENGTH; ++i) EXPECT_EQ(omek_timer_start(t, 50), OmekStatusOk);
  EXPECT_EQ(omek_timer_start(t, 50), OmekStatusErrorResource);
  run_task([&] {
    vTaskDelay(60);
    omek_timer_free(t);
  });
  // Once the scheduler runs, the queued starts are carried out one after another on the same
  // timer. Each restarts it, so they lead to a single expiry, which falls within the 60 ticks of
  // waiting.
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(SyncDeathTest, TimerMisuseIsFatal) {
  static OmekTimer* t;
  // Creates a valid stopped timer and prints the marker, then runs the misuse. The timer is a
  // static, since the misuse lambdas have no captures and some of them run in the handler.
  auto with_timer = [](std::function<void()> misuse) {
    return [misuse] {
      t = omek_timer_alloc([](void*) {}, OmekTimerTypeOnce, nullptr);
      reached();
      misuse();
    };
  };
  std::vector<Misuse> rows = {
      {"start for ever", with_timer([] { omek_timer_start(t, OmekWaitForever); }), kCheckAfterMisuse},
      {"start with 0 ticks", with_timer([] { omek_timer_start(t, 0); }), kCheckAfterMisuse},
      {"start in an interrupt", with_timer([] { run_in_interrupt([] { omek_timer_start(t, 1); }); }),
       kCheckAfterMisuse},
      {"start with interrupts masked", with_timer([] {
         // The process is expected to end in the next call, so the critical section is not left
         // again.
         taskENTER_CRITICAL();
         omek_timer_start(t, 1);
       }),
       kCheckAfterMisuse},
      {"stop in an interrupt", with_timer([] { run_in_interrupt([] { omek_timer_stop(t); }); }), kCheckAfterMisuse},
      {"free with interrupts masked", with_timer([] {
         __disable_irq();
         omek_timer_free(t);
       }),
       kCheckAfterMisuse},
      {"start null", [] { reached(); omek_timer_start(nullptr, 1); }, kCheckAfterMisuse},
      {"stop null", [] { reached(); omek_timer_stop(nullptr); }, kCheckAfterMisuse},
      {"free null", [] { reached(); omek_timer_free(nullptr); }, kCheckAfterMisuse},
      {"no callback", [] { reached(); omek_timer_alloc(nullptr, OmekTimerTypeOnce, nullptr); }, kCheckAfterMisuse},
      {"unknown type", [] { reached(); omek_timer_alloc([](void*) {}, (OmekTimerType)2, nullptr); },
       kCheckAfterMisuse},
      {"alloc in an interrupt",
       [] { run_in_interrupt([] { reached(); omek_timer_alloc([](void*) {}, OmekTimerTypeOnce, nullptr); }); },
       kCheckAfterMisuse},
      {"flush in an interrupt", [] { run_in_interrupt([] { reached(); omek_timer_flush(); }); }, kCheckAfterMisuse},
      {"flush from a timer callback",
       [] {
         // The marker is printed in the callback, right before the flush, because the misuse
         // happens in the timer task and not in the task that starts the timer.
         t = omek_timer_alloc([](void*) { reached(); omek_timer_flush(); }, OmekTimerTypeOnce, nullptr);
         omek_timer_start(t, 1);
         // Gives the timer time to expire at tick 1; without the wait the body could end before
         // the callback had run.
         vTaskDelay(5);
       },
       kCheckAfterMisuse},
      {"timer without identity fires",
       with_timer([] {
         // The layout test shows that a timer's RTOS id is the address of its object. With the id
         // removed, the start is still accepted and the fatal check is expected when the timer
         // expires, hence the wait after it.
         vTimerSetTimerID((TimerHandle_t)t, nullptr);
         omek_timer_start(t, 1);
         vTaskDelay(5);
       }),
       kCheckAfterMisuse},
  };
  EXPECT_EACH_MISUSE_IS_FATAL(rows);
}

}  // namespace
