// The API lock between a requesting thread and a serving thread or
// interrupt, on a booted core in virtual time.
#include "api_lock.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_sync.h"
#include "omek_thread.h"

using velkor::testing::CoreTest;
using ToolboxApiLock = CoreTest;

namespace {

// True when the lock is unlocked now; leaves it as it is.
bool is_unlocked(OmekApiLock lock) {
  // The zero time-out makes this a poll, and OmekFlagNoClear keeps the probe from using up an
  // unlock that a later wait needs. On a locked lock the result is not the bit, so the comparison
  // gives false.
  return omek_event_flag_wait(lock, OMEK_API_LOCK_EVENT, OmekFlagWaitAny | OmekFlagNoClear, 0) == OMEK_API_LOCK_EVENT;
}

// Travels through the queue by value, but `output` points at a variable of the requester, which
// therefore has to stay in scope until the server has unlocked.
struct Request {
  OmekApiLock lock;
  int input;
  int* output;
};

// `events` is shared with the requester, so its order shows how the two threads interleaved.
struct Server {
  OmekMessageQueue* queue;
  uint32_t delay_ms;
  std::vector<std::string>* events;
};

// Serves a single request and ends, which lets the requester join the thread.
int32_t serve_one(void* context) {
  Server* server = static_cast<Server*>(context);
  Request request;
  omek_check(omek_message_queue_get(server->queue, &request, OmekWaitForever) == OmekStatusOk);
  if (server->delay_ms) omek_delay_ms(server->delay_ms);
  *request.output = request.input * 2;
  server->events->push_back("filled");
  // The result has to be stored before this call: the requester may run at once, read it and free
  // the lock. From here on the server must not touch request.lock or request.output.
  omek_api_lock_unlock(request.lock);
  server->events->push_back("unlocked");
  return 0;
}

}  // namespace

TEST_F(ToolboxApiLock, IsAllocatedLocked) {
  run_in_thread("Requester", [] {
    OmekApiLock lock = omek_api_lock_alloc_locked();
    EXPECT_FALSE(is_unlocked(lock));
    omek_api_lock_free(lock);
  });
}

// Runs the same exchange with the server above, below and level with the requester, because
// priority decides which side runs first after the post and after the unlock.
TEST_F(ToolboxApiLock, RequesterWakesOnlyAfterTheServerFilledTheResult) {
  struct Row {
    const char* label;
    OmekThreadPriority server_priority;
    uint32_t server_delay_ms;
  };
  const Row rows[] = {
      {"server above the requester, no delay", OmekThreadPriorityHigh, 0},
      {"server below the requester, no delay", OmekThreadPriorityLow, 0},
      {"server at the same priority, no delay", OmekThreadPriorityNormal, 0},
      {"server above the requester, 5 ms of work", OmekThreadPriorityHigh, 5},
      {"server below the requester, 5 ms of work", OmekThreadPriorityLow, 5},
  };
  run_in_thread("Requester", [&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.label);
      std::vector<std::string> events;
      Server server{omek_message_queue_alloc(1, sizeof(Request)), row.server_delay_ms, &events};
      OmekThread* thread = omek_thread_alloc_ex("Server", 1024, serve_one, &server);
      omek_thread_set_priority(thread, row.server_priority);
      // Started before anything is posted: a server that runs at once blocks on the empty queue
      // until the put below.
      omek_thread_start(thread);

      int output = 0;
      Request request{omek_api_lock_alloc_locked(), 21, &output};
      const uint32_t posted_at = omek_get_tick();
      ASSERT_EQ(omek_message_queue_put(server.queue, &request, OmekWaitForever), OmekStatusOk);
      events.push_back("posted");
      omek_api_lock_wait_unlock_and_free(request.lock);
      events.push_back("woke");
      const uint32_t woke_at = omek_get_tick();

      EXPECT_EQ(output, 42);
      // Unsigned subtraction gives the right elapsed ticks even if the counter wraps between the
      // two readings.
      EXPECT_GE(woke_at - posted_at, row.server_delay_ms);
      // The server records "unlocked" after the unlock, possibly later than "woke". Joining first
      // ensures that all four events are present and that the thread no longer uses `server` or
      // `events` when they go out of scope.
      omek_thread_join(thread);
      omek_thread_free(thread);
      omek_message_queue_free(server.queue);

      std::string order;
      for (const std::string& e : events) order += e + " ";
      SCOPED_TRACE(order);
      // A missing name gives events.size(), that is 4, which is past every real position.
      auto index = [&](const char* name) { return std::find(events.begin(), events.end(), name) - events.begin(); };
      ASSERT_EQ(events.size(), 4u);
      // "filled" and "posted" are not compared with each other: a high-priority server can finish
      // inside the put, giving filled, unlocked, posted, woke.
      EXPECT_LT(index("filled"), index("woke"));
      EXPECT_LT(index("posted"), index("woke"));
    }
  });
}

TEST_F(ToolboxApiLock, UnlockBeforeTheWaitReturnsAtOnceAndTheWaitLocksAgain) {
  run_in_thread("Requester", [] {
    OmekApiLock lock = omek_api_lock_alloc_locked();
    // Repeating the cycle on one lock shows that each wait leaves it ready for the next unlock.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      omek_api_lock_unlock(lock);
      EXPECT_TRUE(is_unlocked(lock));
      const uint32_t tick = omek_get_tick();
      omek_api_lock_wait_unlock(lock);
      // An unchanged tick shows that the wait did not sleep, since the bit was already set.
      EXPECT_EQ(omek_get_tick(), tick);
      EXPECT_FALSE(is_unlocked(lock)) << "the wait takes the bit";
    }
    omek_api_lock_free(lock);
  });
}

TEST_F(ToolboxApiLock, AnInterruptCanUnlock) {
  // Static because the interrupt handler is a lambda without captures and could not reach a local
  // variable.
  static OmekApiLock lock;
  uint32_t waited = 0;
  run_in_thread("Requester", [&] {
    lock = omek_api_lock_alloc_locked();
    NVIC_SetVector(10, [] { omek_api_lock_unlock(lock); });
    NVIC_EnableIRQ(10);
    // A helper thread raises the interrupt while the requester waits.
    OmekThread* raiser = omek_thread_alloc_ex("Raiser", 1024, [](void*) -> int32_t {
      // The delay gives the requester time to block first, so the interrupt wakes a waiting
      // thread.
      omek_delay_ms(3);
      NVIC_SetPendingIRQ(10);
      return 0;
    }, nullptr);
    omek_thread_start(raiser);
    const uint32_t tick = omek_get_tick();
    omek_api_lock_wait_unlock_and_free(lock);
    waited = omek_get_tick() - tick;
    omek_thread_join(raiser);
    omek_thread_free(raiser);
  });
  EXPECT_GE(waited, 3u);
}

TEST_F(ToolboxApiLock, RequestsLeaveTheHeapAsItWas) {
  size_t before = 0;
  size_t after = 0;
  run_in_thread("Requester", [&] {
    // Both readings are taken inside the thread, so its own memory counts equally in each and
    // cancels out.
    before = memmgr_get_free_heap();
    for (int i = 0; i < 5; ++i) {
      OmekApiLock lock = omek_api_lock_alloc_locked();
      // Unlocking first lets a single thread run the whole cycle without blocking.
      omek_api_lock_unlock(lock);
      omek_api_lock_wait_unlock_and_free(lock);
    }
    after = memmgr_get_free_heap();
  });
  EXPECT_EQ(after, before);
}

TEST_F(ToolboxApiLock, MissingLockIsAFatalCheck) {
  struct Row {
    const char* label;
    void (*use)();
  };
  const Row rows[] = {
      {"unlock", [] { omek_api_lock_unlock(nullptr); }},
      {"wait", [] { omek_api_lock_wait_unlock(nullptr); }},
      {"free", [] { omek_api_lock_free(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // This style runs the test binary afresh for the child process instead of continuing from a
    // fork, which matters in a program that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_thread("Requester", row.use), ::testing::ExitedWithCode(1),
                "\\[Requester\\] omek_check failed");
  }
}
